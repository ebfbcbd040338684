/*
 * The constructor binds and listens before it starts the accept thread, so the port is known and
 * clients can connect as soon as it returns. The accept thread adds one worker per connection to a
 * list guarded by a mutex, and stop() undoes this in order: flag, accept thread, socket, workers.
 * A separate function finds a free port without keeping it.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace orvek::testing {

namespace {

// How long the accept loop waits before it looks at the stop flag again.
constexpr int kSliceMs = 20;

// Reads errno, so it must be called straight after the failed call, before anything else can
// change it.
[[noreturn]] void die(const char* owner, const char* what) {
  std::fprintf(stderr, "%s: %s: %s\n", owner, what, std::strerror(errno));
  std::abort();
}

}  // namespace

LoopbackListener::LoopbackListener(const char* owner, const std::string& host, Serve serve)
    : owner_(owner), serve_(std::move(serve)) {
  const bool v6 = host.find(':') != std::string::npos;
  listenFd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) die(owner_, "socket");
  // Large enough for either family and zeroed, which leaves the port at 0: bind then lets the
  // kernel choose one and getsockname reads it back.
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) die(owner_, "bind");
  if (listen(listenFd_, 64) != 0) die(owner_, "listen");
  if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die(owner_, "getsockname");
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackListener::~LoopbackListener() { stop(); }

// The accept thread is joined first, so nobody polls the descriptor when it is closed and no
// worker can be added after the swap. A second call finds nothing left to do.
void LoopbackListener::stop() {
  stopping_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

void LoopbackListener::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, kSliceMs) <= 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // fetch_add returns the count before the addition, so the first connection gets index 0 while
    // connections() already says 1.
    const size_t index = connections_.fetch_add(1);
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd, index] { serve_(fd, index); });
  }
}

uint16_t freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("freeLoopbackPort", "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) die("freeLoopbackPort", "bind");
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) die("freeLoopbackPort", "getsockname");
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace orvek::testing
