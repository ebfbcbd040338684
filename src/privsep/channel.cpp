/*
 * Packs lists of byte strings into length-prefixed frames and moves them over a descriptor. What
 * encodeFields builds goes out through writeFrame, and what readFrame returns is meant for
 * decodeFields, which checks each length against the bytes left. The end of the stream counts as a
 * clean close only before the first byte of a frame's length; anywhere later it is an error.
 */
#include "privsep/channel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orvek::privsep {

namespace {

// `n` must fit 32 bits; writeFrame compares the size with kMaxFrame before it comes here.
void appendLength(std::string& out, size_t n) {
  const auto len = static_cast<uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&len), sizeof len);
}

// Reads exactly `n` bytes; 0 at a clean end before the first byte.
Result<size_t> readExactly(int fd, char* buf, size_t n) {
  size_t got = 0;
  // A pipe may deliver fewer bytes than asked for, so the loop goes on until `n` are there.
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(posixError("read", errno));
    if (r == 0) {
      if (got == 0) return size_t{0};
      return std::unexpected(Error("read: the frame ends early"));
    }
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

std::string encodeFields(const std::vector<std::string_view>& fields) {
  std::string out;
  size_t total = 0;
  for (auto f : fields) total += sizeof(uint32_t) + f.size();
  out.reserve(total);
  for (auto f : fields) {
    appendLength(out, f.size());
    out.append(f);
  }
  return out;
}

// An empty payload is a valid list of no fields. The fields "ab" and "" take 4 + 2 + 4 + 0 = 10
// bytes and decode to the same two.
std::optional<std::vector<std::string>> decodeFields(std::string_view payload) {
  std::vector<std::string> fields;
  while (!payload.empty()) {
    uint32_t len = 0;
    if (payload.size() < sizeof len) return std::nullopt;
    // memcpy, because a length after a field of odd size is not aligned.
    std::memcpy(&len, payload.data(), sizeof len);
    payload.remove_prefix(sizeof len);
    if (payload.size() < len) return std::nullopt;
    fields.emplace_back(payload.substr(0, len));
    payload.remove_prefix(len);
  }
  return fields;
}

Result<void> writeFrame(int fd, std::string_view payload) {
  if (payload.size() > kMaxFrame) return std::unexpected(Error("write: frame too large"));
  std::string frame;
  frame.reserve(sizeof(uint32_t) + payload.size());
  appendLength(frame, payload.size());
  frame.append(payload);
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t w = ::write(fd, frame.data() + done, frame.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(posixError("write", errno));
    done += static_cast<size_t>(w);
  }
  return {};
}

Result<std::optional<std::string>> readFrame(int fd, size_t maxSize) {
  uint32_t len = 0;
  auto head = readExactly(fd, reinterpret_cast<char*>(&len), sizeof len);
  if (!head) return std::unexpected(head.error());
  if (*head == 0) return std::optional<std::string>{};
  // Checked before the payload is allocated, so the length alone cannot claim memory.
  if (len > maxSize) return std::unexpected(Error("read: frame too large"));
  std::string payload(len, '\0');
  if (len > 0) {
    auto body = readExactly(fd, payload.data(), len);
    if (!body) return std::unexpected(body.error());
    // readExactly sees a clean end here, but the length has already been read, so the frame is cut
    // short.
    if (*body == 0) return std::unexpected(Error("read: the frame ends early"));
  }
  return std::optional<std::string>(std::move(payload));
}

}  // namespace orvek::privsep
