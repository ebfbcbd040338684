// A clock for tests: time stands still until a sleep or advance() moves it,
// so schedules can be checked without waiting.
#pragma once

#include <chrono>
#include <vector>

#include "platform/clock.h"

namespace orvek::testing {

class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)))
      : wall_(wall) {}

  std::chrono::system_clock::time_point now() const override {
    return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }
  std::chrono::steady_clock::time_point steadyNow() const override {
    return std::chrono::steady_clock::time_point(elapsed_);
  }
  void sleepFor(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    if (d > std::chrono::nanoseconds::zero()) elapsed_ += d;
  }
  void advance(std::chrono::nanoseconds d) { elapsed_ += d; }
  std::chrono::nanoseconds elapsed() const { return elapsed_; }

  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  std::chrono::system_clock::time_point wall_;
  std::chrono::nanoseconds elapsed_{0};
};

}  // namespace orvek::testing
