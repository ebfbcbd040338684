/*
 * Runs scripted misbehaviour on raw loopback sockets. The listener hands each accepted descriptor
 * to a callback that wraps it in a RawConnection and runs the server's behaviour on it; the
 * factories at the end build such behaviours. Blocking steps go through poll or short sleeps and
 * check the listener's stop flag in between, so a behaviour ends when a read, write or pause
 * reports failure. Request heads from all connections are gathered in one list under the server's
 * mutex.
 */
#include "support/hostile_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace orvek::testing {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Every wait is cut into slices of this length, so that a stopping server
// is noticed quickly.
constexpr int kSliceMs = 20;

}  // namespace

// A negative descriptor means reset() has closed it already; a second close could hit a descriptor
// reused by another thread.
RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::stopping() const { return server_.listener_.stopping().load(); }

// The zero timeout makes this a look, not a wait. POLLRDHUP makes a peer that has only shut down
// its sending side count as gone.
bool RawConnection::peerGone() {
  pollfd p{fd_, POLLRDHUP, 0};
  return fd_ < 0 || (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
}

// The deadline is fixed once and each read gets what is left of it, so a head arriving in pieces
// does not restart the timeout. Bytes after the blank line stay in buffered_ for the next call;
// readSome() does not look there.
std::optional<std::string> RawConnection::readHead(milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    std::string more = readSome(std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()));
    if (more.empty()) return std::nullopt;
    buffered_ += more;
  }
  std::string head = buffered_.substr(0, end);
  buffered_.erase(0, end + 4);
  std::lock_guard lock(server_.mutex_);
  server_.heads_.push_back(head);
  return head;
}

// Returns after the first successful recv, with at most 16384 bytes. An interrupted or empty slice
// just starts the next one.
std::string RawConnection::readSome(milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (fd_ >= 0 && !stopping() && steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, kSliceMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char chunk[16384];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    return std::string(chunk, static_cast<size_t>(n));
  }
  return {};
}

bool RawConnection::write(std::string_view data) {
  while (!data.empty()) {
    if (fd_ < 0 || stopping()) return false;
    pollfd p{fd_, POLLOUT, 0};
    const int ready = poll(&p, 1, kSliceMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) return false;
    // MSG_DONTWAIT keeps a large write from blocking beyond the slice; what did not fit is sent on
    // a later round.
    const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sleeps in whole slices, so the wait is rounded up: 50 ms becomes three sleeps of 20 ms, about 60
// ms.
bool RawConnection::pause(milliseconds d) {
  const auto until = steady_clock::now() + d;
  while (steady_clock::now() < until) {
    if (stopping() || peerGone()) return false;
    std::this_thread::sleep_for(milliseconds(kSliceMs));
  }
  return !stopping() && !peerGone();
}

void RawConnection::holdOpen() {
  while (!readSome(std::chrono::hours(24)).empty()) {
  }
}

void RawConnection::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close() drop unsent data and send a reset.
  linger now{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd_);
  fd_ = -1;
}

RawServer::RawServer(Behaviour behaviour)
    : behaviour_(std::move(behaviour)), listener_("RawServer", "127.0.0.1", [this](int fd, size_t index) {
        // Lives for one behaviour call; its destructor closes the descriptor when the behaviour
        // returns.
        RawConnection conn(fd, index, *this);
        behaviour_(conn);
      }) {}

RawServer::~RawServer() { listener_.stop(); }

std::string RawServer::url(bool https) const {
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> RawServer::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

namespace hostile {

namespace {
// Something for the client to chew on: a well-formed status line.
constexpr std::string_view kStatusLine = "HTTP/1.1 200 OK\r\n";
}  // namespace

RawServer::Behaviour resetMidHeaders() {
  return [](RawConnection& c) {
    if (!c.readHead()) return;
    c.write(std::string(kStatusLine) + "Content-Type: application/js");
    // Let the bytes reach the client before the reset overtakes them.
    c.pause(milliseconds(50));
    c.reset();
  };
}

RawServer::Behaviour resetAtOnce() {
  return [](RawConnection& c) { c.reset(); };
}

RawServer::Behaviour dripHeaders(milliseconds every) {
  return [every](RawConnection& c) {
    if (!c.readHead()) return;
    const std::string text = std::string(kStatusLine) + "X-Drip: ";
    for (size_t i = 0;; ++i) {
      // The first 25 bytes are the status line and "X-Drip: "; from then on the header's value
      // grows by one 'a' at a time.
      const char byte = i < text.size() ? text[i] : 'a';
      if (!c.write(std::string_view(&byte, 1)) || !c.pause(every)) return;
    }
  };
}

RawServer::Behaviour endlessBody() {
  return [](RawConnection& c) {
    if (!c.readHead()) return;
    if (!c.write(std::string(kStatusLine) +
                 "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    // The size line is hexadecimal: 4000 announces the 16384 bytes that follow. No zero-size chunk
    // is ever sent, so the body has no end.
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'z') + "\r\n";
    while (c.write(chunk)) {
    }
  };
}

RawServer::Behaviour answerAndHold(std::string answer) {
  return [answer = std::move(answer)](RawConnection& c) {
    if (!c.readHead()) return;
    if (!c.write(answer)) return;
    c.holdOpen();
  };
}

RawServer::Behaviour endlessHeaders(bool oneLine) {
  return [oneLine](RawConnection& c) {
    if (!c.readHead()) return;
    if (!c.write(std::string(kStatusLine) + (oneLine ? "X-Long: " : ""))) return;
    // Without oneLine each piece is a complete 1009-byte header line; with it, 4096 bytes without
    // a line break.
    const std::string piece = oneLine ? std::string(4096, 'h') : "X-Pad: " + std::string(1000, 'p') + "\r\n";
    while (c.write(piece)) {
    }
  };
}

RawServer::Behaviour stalledTlsHandshake() {
  return [](RawConnection& c) {
    if (c.readSome().empty()) return;
    // A handshake record header that announces 512 bytes, then 4 of them:
    // the client waits for the rest.
    static constexpr unsigned char kPartial[] = {0x16, 0x03, 0x03, 0x02, 0x00, 0x02, 0x00, 0x01, 0xfc};
    c.write(std::string_view(reinterpret_cast<const char*>(kPartial), sizeof kPartial));
    c.holdOpen();
  };
}

RawServer::Behaviour refuseConnect(int status) {
  return [status](RawConnection& c) {
    if (!c.readHead()) return;
    // The request's method is not checked. The zero length completes the answer, so the client
    // need not wait for a close to see the refusal.
    c.write("HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\n\r\n");
    c.holdOpen();
  };
}

}  // namespace hostile

}  // namespace orvek::testing
