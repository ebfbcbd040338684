/*
 * Checks the arithmetic of a grid of instants that repeats on the wall clock, and the hash that
 * gives a host its place within the period. The grid tests build a WallGrid from a period and an
 * offset, then ask how far a given time is from the next and the nearest instant. The host tests
 * call hostOffset directly, for pinned values, for keeping id and name apart and for an even
 * spread. No test passes a hostOffset result to a grid.
 */
#include "clock/wall_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace orvek::clock {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The cast is needed because the tick of system_clock depends on the standard library. A tick
// coarser than a nanosecond would drop the 1 ns that the case just past half way relies on.
std::chrono::system_clock::time_point at(nanoseconds sinceEpoch) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

TEST(WallGrid, DistancesToItsInstants) {
  const nanoseconds p = seconds(30);
  struct Case {
    const char* name;
    nanoseconds offset;
    nanoseconds t;  // since the epoch
    // Zero on an instant, otherwise positive and below the period, also for times before the
    // epoch.
    nanoseconds untilNext;
    // Signed: negative when the nearest instant has passed. With instants at 0 s and 30 s, 15 s
    // gives -15 s, but one nanosecond later the result is positive.
    nanoseconds toNearest;
  } cases[] = {
      {"on an instant", milliseconds(6182), seconds(1'800'000'000) + milliseconds(6182), nanoseconds(0),
       nanoseconds(0)},
      {"just after an instant", milliseconds(6182), seconds(1'800'000'000) + milliseconds(6183),
       milliseconds(29'999), milliseconds(-1)},
      {"just before an instant", milliseconds(6182), seconds(1'800'000'000) + milliseconds(6181),
       milliseconds(1), milliseconds(1)},
      {"half way: the tie goes back", nanoseconds(0), seconds(15), seconds(15), seconds(-15)},
      {"one past half way goes on", nanoseconds(0), seconds(15) + nanoseconds(1),
       seconds(15) - nanoseconds(1), seconds(15) - nanoseconds(1)},
      {"before the epoch", milliseconds(6182), seconds(-30) + milliseconds(6181), milliseconds(1),
       milliseconds(1)},
      {"an offset past the period is taken modulo it", seconds(31), seconds(1'800'000'000), seconds(1),
       seconds(1)},
      {"a negative offset too", seconds(-1), seconds(1'800'000'000), seconds(29), seconds(-1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WallGrid g(p, c.offset);
    // The grid keeps its offset reduced to [0, p), so 31 s becomes 1 s and -1 s becomes 29 s.
    EXPECT_GE(g.offset(), nanoseconds(0));
    EXPECT_LT(g.offset(), p);
    EXPECT_EQ(g.untilNext(at(c.t)), c.untilNext);
    EXPECT_EQ(g.toNearest(at(c.t)), c.toNearest);
  }
}

TEST(WallGrid, PeriodsOfCenturiesDoNotOverflow) {
  const nanoseconds p(std::numeric_limits<int64_t>::max());
  // Both values are near the int64_t limit, so adding the offset to the current time, about 1.8e18
  // ns, would overflow.
  WallGrid g(p, p - nanoseconds(1));
  const auto now = at(seconds(1'800'000'000));
  EXPECT_GE(g.untilNext(now), nanoseconds(0));
  EXPECT_LT(g.untilNext(now), p);
  EXPECT_GE(g.toNearest(now), -(p / 2) - nanoseconds(1));
  EXPECT_LE(g.toNearest(now), p / 2);
}

// The hash is part of what a fleet relies on: a host keeps its moment
// across restarts and upgrades. These values must never change.
TEST(HostOffset, IsFixedForAHostAcrossVersions) {
  struct Case {
    const char* machineId;
    const char* hostName;
    nanoseconds period;
    milliseconds offset;
  } cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", "vm", seconds(10), milliseconds(6182)},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", "vm", seconds(30), milliseconds(6182)},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", "vm2", seconds(30), milliseconds(20454)},
      {"", "vm", seconds(30), milliseconds(21179)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.machineId) + "/" + c.hostName);
    EXPECT_EQ(hostOffset(c.machineId, c.hostName, c.period), c.offset);
  }
}

// An hour holds 3,600,000 different milliseconds, so two distinct inputs are unlikely to match by
// chance.
TEST(HostOffset, IdAndNameAreNotRunTogether) {
  // "ab" + "c" and "a" + "bc" are different hosts.
  EXPECT_NE(hostOffset("ab", "c", seconds(3600)), hostOffset("a", "bc", seconds(3600)));
}

// Hosts named in sequence on one machine id (a fleet of clones, the
// benchmark's agents) fill the interval evenly, to the millisecond.
TEST(HostOffset, AFleetFallsEvenlyOverTheInterval) {
  struct Case {
    nanoseconds period;
    int hosts;
    int buckets;
  } cases[] = {{seconds(30), 30'000, 300}, {seconds(5), 2'000, 50}, {seconds(1), 1'000, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hosts) + " hosts over " + std::to_string(c.period.count() / 1'000'000'000) +
                 " s");
    std::vector<int> count(static_cast<size_t>(c.buckets));
    std::vector<int64_t> seen;
    for (int i = 0; i < c.hosts; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "node-%05d", i);
      const milliseconds off = hostOffset("0f1e2d3c4b5a69788796a5b4c3d2e1f0", name, c.period);
      ASSERT_GE(off.count(), 0);
      // Must hold before the bucket index below is computed: an offset equal to the period would
      // index one past the end of count.
      ASSERT_LT(nanoseconds(off), c.period);
      seen.push_back(off.count());
      // Multiplies before dividing to keep the fraction: 6182 ms of 30 s with 300 buckets gives
      // 61. The product stays below 9e12 for these cases, well within 64 bits.
      ++count[static_cast<size_t>(nanoseconds(off).count() * c.buckets / c.period.count())];
    }
    const double mean = static_cast<double>(c.hosts) / c.buckets;
    // For 30,000 hosts in 300 buckets the mean is 100, so each bucket must hold more than 40 and
    // fewer than 160.
    EXPECT_LT(*std::max_element(count.begin(), count.end()), 1.6 * mean);
    EXPECT_GT(*std::min_element(count.begin(), count.end()), 0.4 * mean);
    // Millisecond resolution: not whole seconds or any coarser steps.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int64_t ms) { return ms % 10 != 0; }));
  }
}

}  // namespace
}  // namespace orvek::clock
