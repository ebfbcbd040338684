#include "support/fake_clock.h"

#include <algorithm>

namespace orvek::testing {

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

std::chrono::steady_clock::time_point FakeClock::steadyNow() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point(elapsed_);
}

std::chrono::nanoseconds FakeClock::elapsed() const {
  std::lock_guard lock(mutex_);
  return elapsed_;
}

void FakeClock::stepWall(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void FakeClock::sleepFor(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mutex_);
    sleeps.push_back(d);
  }
  if (d > std::chrono::nanoseconds::zero()) advance(d);
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::vector<Waiter*> woken;
  {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
    for (Waiter* w : waiters_) {
      w->blocked = false;
      ++w->pins;
      woken.push_back(w);
    }
  }
  // Each waiter is notified under its own mutex, which it holds from its
  // look at the time until it waits: it either sees the new time or is
  // already waiting when the notification comes. The clock's own mutex is
  // not held meanwhile, since a waiter takes it while holding its own. A
  // pinned waiter does not leave waitUntil(), so its mutex and condition
  // variable outlive the notification.
  for (Waiter* w : woken) {
    {
      std::lock_guard waiterLock(*w->mutex);
      w->cv->notify_all();
    }
    std::lock_guard lock(mutex_);
    if (--w->pins == 0) changed_.notify_all();
  }
}

bool FakeClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  Waiter self{lock.mutex(), &cv};
  {
    std::lock_guard clockLock(mutex_);
    waiters_.push_back(&self);
  }
  for (;;) {
    if (done()) break;
    {
      std::lock_guard clockLock(mutex_);
      if (std::chrono::steady_clock::time_point(elapsed_) >= deadline) break;
      self.blocked = true;
      changed_.notify_all();
    }
    cv.wait(lock);
  }
  std::unique_lock clockLock(mutex_);
  if (self.pins > 0) {
    // An advance is about to notify under the caller's mutex: let it go
    // until the advance is done with this waiter.
    lock.unlock();
    changed_.wait(clockLock, [&] { return self.pins == 0; });
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    clockLock.unlock();
    lock.lock();
  } else {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    clockLock.unlock();
  }
  return done();
}

bool FakeClock::awaitWaiters(size_t n, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                             [](const Waiter* w) { return w->blocked; })) >= n;
  });
}

size_t FakeClock::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace orvek::testing
