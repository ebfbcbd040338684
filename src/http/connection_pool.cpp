// The idle thread starts with the first handle given back, with every signal
// blocked, and waits on the pool's clock (so a test moves that clock instead
// of waiting 90 seconds); where it cannot be started, the handle is closed as
// it comes back, and a later call tries again.
//
// Each handle keeps the name servers that the resolver read from
// /etc/resolv.conf when the handle was made (resolver_config.h). So that a
// change of that file reaches the next connection, the pool compares the
// file's identity whenever a handle is taken or given back; once it changed,
// every waiting handle is closed, and so is every handle lent out before the
// change when it comes back. A handle is lent under the generation of the file
// that take() saw, carried in its deleter: a handle that a call makes itself
// after take() found none keeps that generation too (reset() keeps the
// deleter), which is right, since it read the file after take() looked.
#include "http/connection_pool.h"

#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <system_error>

namespace orvek::http {

namespace {

constexpr size_t kMaxIdleHandles = 4;

}  // namespace

void TransferHandleDeleter::operator()(void* handle) const { curl_easy_cleanup(static_cast<CURL*>(handle)); }

ConnectionPool::ConnectionPool(clock::Clock& clock, std::chrono::milliseconds idleLimit,
                               std::string resolverConfig)
    : clock_(clock),
      idleLimit_(idleLimit),
      resolverConfig_(std::move(resolverConfig)),
      resolverIdentity_(fileIdentity(resolverConfig_)) {}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  idle_.clear();  // closes the kept connections
}

TransferHandle ConnectionPool::take() {
  std::vector<TransferHandle> dropped;  // cleaned up once the lock is let go
  std::lock_guard lock(mutex_);
  followResolverConfig(dropped);
  TransferHandle h(nullptr, TransferHandleDeleter{resolverGeneration_});
  if (idle_.empty()) return h;
  h.get_deleter().http2 = idle_.back().handle.get_deleter().http2;
  h.reset(idle_.back().handle.release());
  idle_.pop_back();
  ++changes_;
  return h;
}

void ConnectionPool::followResolverConfig(std::vector<TransferHandle>& dropped) {
  FileIdentity now = fileIdentity(resolverConfig_);
  if (now == resolverIdentity_) return;
  resolverIdentity_ = now;
  ++resolverGeneration_;
  for (Idle& i : idle_) dropped.push_back(std::move(i.handle));
  if (!idle_.empty()) ++changes_;
  idle_.clear();
}

void ConnectionPool::give(TransferHandle h) {
  // The reaper may clean the handle up on its own thread, where the library
  // must not touch the process's signal handlers either.
  curl_easy_reset(h.get());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  std::vector<TransferHandle> dropped;  // cleaned up, closing their connections, once the lock is let go
  {
    std::lock_guard lock(mutex_);
    followResolverConfig(dropped);
    if (stopping_ || h.get_deleter().resolverGeneration != resolverGeneration_ ||
        (!reaper_.joinable() && !startReaper())) {
      dropped.push_back(std::move(h));
    } else {
      if (idle_.size() >= kMaxIdleHandles) {
        dropped.push_back(std::move(idle_.front().handle));
        idle_.erase(idle_.begin());
      }
      idle_.push_back(Idle{std::move(h), clock_.steadyNow() + idleLimit_});
      ++changes_;
    }
  }
  wake_.notify_all();
}

size_t ConnectionPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

// False when no thread can be started (a limit on the service's tasks, say);
// nothing is thrown, since this runs as a call's handle is given back, on the
// way out of the call.
bool ConnectionPool::startReaper() {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = true;
  try {
    reaper_ = std::thread([this] { reap(); });
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

void ConnectionPool::reap() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (idle_.empty()) {
      wake_.wait(lock, [&] { return stopping_ || !idle_.empty(); });
      continue;
    }
    auto soonest = idle_.front().expires;
    for (const Idle& i : idle_) soonest = std::min(soonest, i.expires);
    // Woken early by a handle given back or taken, or by the destructor.
    const uint64_t seen = changes_;
    if (clock_.waitUntil(lock, wake_, soonest, [&] { return stopping_ || changes_ != seen; })) continue;
    std::vector<TransferHandle> expired;
    const auto now = clock_.steadyNow();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->expires <= now) {
        expired.push_back(std::move(it->handle));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    expired.clear();  // closes their connections
    lock.lock();
  }
}

}  // namespace orvek::http
