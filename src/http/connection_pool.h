// The connections that the HTTP client keeps between calls.
//
// A kept connection lives inside the transfer handle of the HTTP library
// that used it (one connection per handle). The pool holds those handles
// between calls: a call takes the most recently given back one, or makes a
// new one, and gives it back when it ends, with the connection the library
// kept in it. At most four handles wait at once; giving back a fifth closes
// the oldest.
//
// A handle that has waited for the idle limit is closed by a thread of the
// pool's own, which waits on the clock handed in (so a test moves that clock
// instead of waiting 90 seconds). The thread starts with the first handle
// given back, with every signal blocked; where it cannot be started, nothing
// is kept: the handle is closed as it comes back, and a later call tries
// again. The destructor stops that thread and closes every kept connection.
//
// Each handle keeps the name servers that the resolver read from
// /etc/resolv.conf when the handle was made (resolver_config.h). So that a
// change of that file reaches the next connection, the pool compares the
// file's identity whenever a handle is taken or given back; once it changed,
// every waiting handle is closed, and so is every handle lent out before the
// change when it comes back. A handle is lent under the generation of the
// file that take() saw, carried in its deleter: a handle that a call makes
// itself after take() found none keeps that generation too (reset() keeps
// the deleter), which is right, since it read the file after take() looked.
//
// The agent makes one pool for the process and hands it to every heartbeat;
// tests make their own. Every member may be called from several threads.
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
// configuration that it was lent under.
struct TransferHandleDeleter {
  uint64_t resolverGeneration = 0;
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
