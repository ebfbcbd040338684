// The listening half of the loopback test servers.
//
// LoopbackListener listens on a loopback address (127.0.0.1 or ::1) at a port
// the kernel picks, accepts on a thread of its own and hands every accepted
// connection, with its number (0 for the first, then 1, 2...), to a thread
// of its own that runs `serve`. `serve` owns the descriptor and closes it.
// The accept loop waits in short slices, so that stop() is noticed quickly;
// stop() (also run by the destructor) stops accepting, closes the listening
// socket and joins every connection thread. A serve function must therefore
// return soon once stopping() is true.
//
// Setting up the socket aborts the test binary when it fails: a test cannot
// go on without its server, and the message names the owner and the call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvek::testing {

class LoopbackListener {
 public:
  using Serve = std::function<void(int fd, size_t index)>;

  // `owner` prefixes the message of a failed setup; `host` is "127.0.0.1"
  // or "::1".
  LoopbackListener(const char* owner, const std::string& host, Serve serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  void stop();

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] const std::atomic<bool>& stopping() const { return stopping_; }
  // Connections accepted so far.
  [[nodiscard]] size_t connections() const { return connections_.load(); }

 private:
  void acceptLoop();

  const char* owner_;
  Serve serve_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port that was free a moment ago (bound, read and closed), for
// servers that cannot pick their own and for connections that must be refused.
[[nodiscard]] uint16_t freeLoopbackPort();

}  // namespace orvek::testing
