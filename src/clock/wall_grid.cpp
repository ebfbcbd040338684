#include "clock/wall_grid.h"

#include <cstdint>

namespace orvek::clock {

namespace {

using std::chrono::nanoseconds;

// The non-negative remainder of a by b (b > 0), for times before the epoch
// too.
int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

uint64_t fnv1a(uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Spreads every input bit over the whole word, so that host names that
// differ only in their last digit land far apart.
uint64_t finalise(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

WallGrid::WallGrid(nanoseconds period, nanoseconds offset)
    : period_(period.count() > 0 ? period : nanoseconds(1)),
      offset_(floorMod(offset.count(), period_.count())) {}

nanoseconds WallGrid::phaseOf(std::chrono::system_clock::time_point t) const {
  const int64_t since = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Both remainders are below the period, so their difference cannot
  // overflow whatever t is.
  return nanoseconds(floorMod(floorMod(since, period_.count()) - offset_.count(), period_.count()));
}

nanoseconds WallGrid::untilNext(std::chrono::system_clock::time_point t) const {
  const nanoseconds phase = phaseOf(t);
  return phase.count() == 0 ? phase : period_ - phase;
}

nanoseconds WallGrid::toNearest(std::chrono::system_clock::time_point t) const {
  const nanoseconds phase = phaseOf(t);
  // The instant before t is phase away, the one after period - phase; a
  // tie goes to the one before.
  return phase <= period_ - phase ? -phase : period_ - phase;
}

std::chrono::milliseconds hostOffset(std::string_view machineId, std::string_view hostName,
                                     nanoseconds period) {
  const int64_t millis = period.count() / 1'000'000;
  if (millis <= 1) return std::chrono::milliseconds(0);
  uint64_t h = fnv1a(0xcbf29ce484222325ULL, machineId);
  h = fnv1a(h, std::string_view("\0", 1));
  h = fnv1a(h, hostName);
  return std::chrono::milliseconds(static_cast<int64_t>(finalise(h) % static_cast<uint64_t>(millis)));
}

}  // namespace orvek::clock
