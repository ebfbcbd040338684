// The clock, the sleep and the timed wait, behind one seam so that no test
// waits for real.
//
// SystemClock is the real one. Tests use a fake whose time moves only when
// a sleep or the test moves it, from any thread, and which then wakes the
// threads that wait on it. Every member may be called from several threads
// at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace orvek::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for timestamps and uptime.
  [[nodiscard]] virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time, for schedules and deadlines.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
  // Blocks the calling thread for d (an interrupted sleep is resumed).
  virtual void sleepFor(std::chrono::nanoseconds d) = 0;

  // Waits on `cv` until `done()` holds or steadyNow() has reached
  // `deadline`, and returns done(). `lock` holds the mutex that guards what
  // done() reads, on entry and on return, as with
  // std::condition_variable::wait_until; whoever changes that state
  // notifies `cv` under the same mutex. done() is called with the lock held.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& done) = 0;

  // waitUntil() with a deadline of d from now.
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::nanoseconds d,
               const std::function<bool()>& done) {
    return waitUntil(lock, cv, steadyNow() + d, done);
  }
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point now() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point steadyNow() const override;
  void sleepFor(std::chrono::nanoseconds d) override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) override;
};

// The process's real clock, never destroyed.
Clock& systemClock();

}  // namespace orvek::clock
