/*
 * Reads a descriptor to its end into one growing string; the path versions open the file, delegate
 * to that loop and close the descriptor whether or not it succeeded.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvek {

Result<void> readFdInto(int fd, const std::string& path, std::string& out, size_t maxBytes) {
  out.clear();
  if (out.capacity() < 4096) out.reserve(4096);
  for (;;) {
    // Grows before reading, so room is never zero: a zero-byte read would return 0 and pass for
    // end of file.
    if (out.size() == out.capacity()) {
      if (out.capacity() >= maxBytes)
        return fail("read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes");
      out.reserve(std::min(out.capacity() * 2, maxBytes));
    }
    size_t old = out.size();
    size_t room = out.capacity() - old;
    out.resize(old + room);
    ssize_t n = ::read(fd, out.data() + old, room);
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return std::unexpected(posixError("read " + path, errno));
    }
    // A short read just loops again; only 0 means the end, so no size is needed beforehand.
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) return {};
  }
}

Result<void> readFileInto(const std::string& path, std::string& out, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(posixError("open " + path, errno));
  auto r = readFdInto(fd, path, out, maxBytes);
  ::close(fd);
  return r;
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  std::string out;
  auto r = readFileInto(path, out, maxBytes);
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace orvek
