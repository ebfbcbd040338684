// The wall-clock grid of a fleet whose hosts each keep their own moment of
// the interval: the instants k × period + offset counted from the Unix
// epoch, and the offset of one host on it.
//
// A host's offset is a hash of its machine id and its host name, so it is
// the same after every restart and the hosts of a fleet fall evenly over
// the interval, at millisecond resolution (a phase in whole seconds would
// bunch clock-synchronised hosts into a few buckets). The hash is fixed:
// 64-bit FNV-1a over the machine id, one zero byte and the host name,
// mixed by MurmurHash3's 64-bit finaliser, taken modulo the period's whole
// milliseconds. Pure functions and a value type; safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

namespace orvek::clock {

class WallGrid {
 public:
  // period > 0; the offset is taken modulo the period.
  WallGrid(std::chrono::nanoseconds period, std::chrono::nanoseconds offset);

  [[nodiscard]] std::chrono::nanoseconds period() const { return period_; }
  [[nodiscard]] std::chrono::nanoseconds offset() const { return offset_; }

  // From t to the first instant of the grid at or after t: in [0, period).
  [[nodiscard]] std::chrono::nanoseconds untilNext(std::chrono::system_clock::time_point t) const;
  // From t to the instant of the grid nearest to t, negative when that
  // instant comes before t: in [-period/2, period/2).
  [[nodiscard]] std::chrono::nanoseconds toNearest(std::chrono::system_clock::time_point t) const;

 private:
  // Where t falls inside its period, after the grid's instant: [0, period).
  [[nodiscard]] std::chrono::nanoseconds phaseOf(std::chrono::system_clock::time_point t) const;

  std::chrono::nanoseconds period_;
  std::chrono::nanoseconds offset_;
};

// The host's offset in [0, period), in whole milliseconds. An empty machine
// id leaves the host name alone to decide it.
[[nodiscard]] std::chrono::milliseconds hostOffset(std::string_view machineId, std::string_view hostName,
                                                   std::chrono::nanoseconds period);

}  // namespace orvek::clock
