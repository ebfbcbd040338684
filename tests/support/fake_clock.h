// A clock for tests: time stands still until a sleep or advance() moves it,
// so schedules and deadlines can be checked without waiting.
//
// advance() may be called from any thread. It wakes every thread that waits
// in waitUntil(), under that waiter's own mutex, so a wake-up is never lost
// between the waiter's last look at the time and its wait. awaitWaiters()
// lets a test hold back until the code under test is blocked on the clock,
// so that the time it moves is the time that code waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "clock/clock.h"

namespace orvek::testing {

class FakeClock final : public orvek::clock::Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)))
      : wall_(wall) {}

  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steadyNow() const override;
  // Records d and moves the time by it, at once.
  void sleepFor(std::chrono::nanoseconds d) override;
  // Returns when done() holds, once the code under test notifies `cv`, or
  // when advance() has moved the time to `deadline`; never by real time.
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) override;

  // Moves the time by d and wakes every waiter, which looks again at its
  // condition and its deadline.
  void advance(std::chrono::nanoseconds d);
  std::chrono::nanoseconds elapsed() const;
  // Steps the wall clock alone by d, either way, as NTP or a resumed
  // virtual machine does; monotonic time and its waiters are untouched.
  void stepWall(std::chrono::nanoseconds d);

  // Blocks until at least n threads wait in waitUntil() and have looked at
  // the time since the last advance(), or until a real `limit` has passed
  // (a test that is wrong then fails instead of hanging); true when they
  // do. A waiter that its own code has just notified still counts until it
  // has run again, so wait for that code's own signs first.
  bool awaitWaiters(size_t n = 1, std::chrono::nanoseconds limit = std::chrono::seconds(60)) const;
  // Threads that wait in waitUntil() now.
  size_t waiters() const;

  // Every sleep, in order. Read it once the threads that sleep are done.
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    bool blocked = false;  // waits, and has seen the time since the last advance
    int pins = 0;          // advances that are about to notify it
  };

  std::chrono::system_clock::time_point wall_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // a waiter blocked, or an advance let go of one
  std::chrono::nanoseconds elapsed_{0};
  std::vector<Waiter*> waiters_;
};

// Waits for `work` (a call running on another thread) to finish, moving
// the clock by `step` each time a thread is blocked on it and `quiet()`
// holds, and returns the time that passed on the clock. `quiet` tells when
// the test lets time pass: while nothing that is meant to answer still
// runs, so that on a slow machine no call that answers at once is taken for
// one that hangs. Start it once the work is where the test wants time to
// begin to pass.
template <typename T>
std::chrono::nanoseconds moveClockUntilDone(
    FakeClock& clock, std::future<T>& work, std::chrono::nanoseconds step,
    const std::function<bool()>& quiet = [] { return true; }) {
  const auto from = clock.elapsed();
  while (work.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (clock.awaitWaiters(1, std::chrono::milliseconds(5)) && quiet()) clock.advance(step);
  }
  return clock.elapsed() - from;
}

// Whether `work` finishes without the clock moving at all, within a
// generous real bound that only turns a hang into a failure.
template <typename T>
bool doneWithoutTime(std::future<T>& work) {
  return work.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

}  // namespace orvek::testing
