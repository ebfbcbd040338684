/*
 * Implements the clock on the standard clocks and nanosleep, and hands out one shared instance.
 */
#include "clock/clock.h"

#include <cerrno>
#include <ctime>

namespace orvek::clock {

std::chrono::system_clock::time_point SystemClock::now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point SystemClock::steadyNow() const {
  return std::chrono::steady_clock::now();
}

void SystemClock::sleepFor(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  timespec req{};
  // Split because nanosleep rejects a tv_nsec outside 0 to 999,999,999: 1.5 s becomes tv_sec 1 and
  // tv_nsec 500,000,000.
  req.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
  req.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

bool SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& done) {
  // done() is rechecked after each wakeup, so a spurious one does not end the wait.
  return cv.wait_until(lock, deadline, done);
}

Clock& systemClock() {
  static auto* clock = new SystemClock();
  return *clock;
}

}  // namespace orvek::clock
