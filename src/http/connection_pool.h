// The connections that the HTTP client keeps between calls, each inside a
// transfer handle of the HTTP library (one per handle). take() lends the most
// recently given back handle, or none; give() takes one back, keeping at most
// four (a fifth closes the oldest). A handle idle for the idle limit, counted
// on the clock handed in, is closed by the pool's own thread; where that
// thread cannot start, nothing is kept. A change of the resolver's file
// closes every handle made before it. Every member may be called from several
// threads; the destructor closes every kept connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "http/resolver_config.h"

namespace orvek::http {

// A transfer handle of the HTTP library, cleaned up (closing the
// connections it keeps) when it goes, and the generation of the resolver's
// configuration that it was lent under, and whether its connection is
// HTTP/2, which the library forgets when the handle is reset.
struct TransferHandleDeleter {
  uint64_t resolverGeneration = 0;
  bool http2 = false;  // the connection it keeps speaks HTTP/2 (set by its last user)
  void operator()(void* handle) const;
};
using TransferHandle = std::unique_ptr<void, TransferHandleDeleter>;

class ConnectionPool {
 public:
  // `resolverConfig`: the file whose change closes the kept handles.
  explicit ConnectionPool(clock::Clock& clock, std::chrono::milliseconds idleLimit = std::chrono::seconds(90),
                          std::string resolverConfig = kResolverConfigPath);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  [[nodiscard]] std::chrono::milliseconds idleLimit() const { return idleLimit_; }

  // The most recently given back handle, or null when none waits (or the
  // resolver's configuration changed since), under the current generation.
  [[nodiscard]] TransferHandle take();
  // Takes `handle` back with the connection it kept. Its options are reset
  // to the library's defaults first (the connection, TLS sessions and
  // resolved names stay), so that it points at nothing of the call that used
  // it. A handle lent under an earlier generation is closed instead.
  void give(TransferHandle handle);
  // Handles waiting now.
  [[nodiscard]] size_t idle() const;

 private:
  struct Idle {
    TransferHandle handle;
    std::chrono::steady_clock::time_point expires;
  };

  bool startReaper();  // with mutex_ held
  // With mutex_ held: when the resolver's configuration changed, a new
  // generation, and the waiting handles moved into `dropped`.
  void followResolverConfig(std::vector<TransferHandle>& dropped);
  void reap();

  clock::Clock& clock_;
  const std::chrono::milliseconds idleLimit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Idle> idle_;  // oldest first
  uint64_t changes_ = 0;    // handles given back or taken, to wake the reaper
  bool stopping_ = false;
  const std::string resolverConfig_;
  FileIdentity resolverIdentity_;
  uint64_t resolverGeneration_ = 1;
  std::thread reaper_;
};

}  // namespace orvek::http
