// The clock and the sleep, behind one seam so that no test waits for real.
//
// SystemClock is the real one. Tests use a fake that advances its own time
// on sleep. An instance is used from one thread only.
#pragma once

#include <chrono>

namespace orvek::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for timestamps and uptime.
  [[nodiscard]] virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time, for schedules.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
  // Blocks the calling thread for d (an interrupted sleep is resumed).
  virtual void sleepFor(std::chrono::nanoseconds d) = 0;
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point now() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point steadyNow() const override;
  void sleepFor(std::chrono::nanoseconds d) override;
};

// The process's real clock, never destroyed.
Clock& systemClock();

}  // namespace orvek::platform
