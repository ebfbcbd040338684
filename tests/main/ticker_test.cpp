#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "main/loop.h"
#include "support/fake_clock.h"
#include "support/fake_reader.h"
#include "support/log_capture.h"

namespace orvek::agent {
namespace {

using std::chrono::seconds;

// Runs cycles of the given lengths on a fake clock: the first at once, the
// rest each after ticker.wait(), and returns the second at which each began.
std::vector<int64_t> cycleStarts(int64_t period, const std::vector<int64_t>& lengths) {
  testing::FakeClock clock;
  Ticker ticker(clock, seconds(period));
  std::vector<int64_t> starts;
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (i > 0) ticker.wait();
    starts.push_back(std::chrono::duration_cast<seconds>(clock.elapsed()).count());
    clock.advance(seconds(lengths[i]));
  }
  return starts;
}

TEST(Ticker, KeepsAFixedScheduleWithOnePendingTick) {
  struct Case {
    const char* name;
    int64_t period;
    std::vector<int64_t> lengths;
    std::vector<int64_t> starts;
  } cases[] = {
      {"short cycles follow the rhythm, not a pause", 30, {1, 1, 1}, {0, 30, 60}},
      // Cycle at 60 runs to 130: the tick of 90 waits, that of 120 is dropped.
      {"long cycle: one tick waits, later ones dropped", 30, {1, 1, 70, 1, 1}, {0, 30, 60, 130, 150}},
      {"cycle exactly one period long", 10, {10, 10, 1}, {0, 10, 20}},
      {"interval 1 with cycles of 1 s run back to back", 1, {1, 1, 1, 1}, {0, 1, 2, 3}},
      {"cycle spanning many periods starts the next at once", 5, {2, 23, 1}, {0, 5, 28}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cycleStarts(c.period, c.lengths), c.starts);
  }
}

TEST(Ticker, FirstTickComesOnePeriodAfterCreation) {
  testing::FakeClock clock;
  clock.advance(seconds(7));  // the clock's own origin does not matter
  Ticker ticker(clock, seconds(30));
  clock.advance(seconds(4));
  ticker.wait();
  EXPECT_EQ(clock.elapsed(), seconds(37));
}

TEST(Ticker, HugePeriodDoesNotOverflow) {
  testing::FakeClock clock;
  Ticker ticker(clock, std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()));
  clock.advance(seconds(1));
  ticker.wait();
  EXPECT_EQ(clock.elapsed().count(), std::numeric_limits<int64_t>::max());
}

// --- SpreadTicker ------------------------------------------------------------

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The fake's wall clock starts at 1,700,000,000 s, a multiple of 10 and 30.
constexpr auto kWallStart = seconds(1'700'000'000);

// Nanoseconds since the epoch of the fake's wall clock.
int64_t wallNs(const testing::FakeClock& clock) {
  return std::chrono::duration_cast<nanoseconds>(clock.now().time_since_epoch()).count();
}

struct Start {
  int64_t steadyNs;  // on the monotonic clock
  int64_t wallNs;    // on the wall clock, as it read then
};

// Runs cycles of the given lengths, each one after ticker.wait(), and
// returns when each began. `before(i)` runs ahead of the wait of cycle i.
std::vector<Start> spreadStarts(
    testing::FakeClock& clock, SpreadTicker& ticker, const std::vector<nanoseconds>& lengths,
    const std::function<void(size_t)>& before = [](size_t) {}) {
  std::vector<Start> starts;
  for (size_t i = 0; i < lengths.size(); ++i) {
    before(i);
    ticker.wait();
    starts.push_back({clock.elapsed().count(), wallNs(clock)});
    clock.advance(lengths[i]);
  }
  return starts;
}

int64_t phaseOnGrid(int64_t wall, int64_t period, int64_t offset) {
  int64_t r = (wall - offset) % period;
  return r < 0 ? r + period : r;
}

TEST(SpreadTicker, FirstCycleAtTheHostsMomentWithinOneInterval) {
  struct Case {
    const char* name;
    nanoseconds since;  // where the agent starts, after a whole period
    nanoseconds offset;
    nanoseconds wait;  // until the first cycle
  } cases[] = {
      {"moment later in the period", seconds(2), milliseconds(6182), milliseconds(4182)},
      {"moment already past: the next period's", seconds(7), milliseconds(6182), milliseconds(9182)},
      {"started on the moment: at once", milliseconds(6182), milliseconds(6182), nanoseconds(0)},
      {"a millisecond after it: almost a period", milliseconds(6183), milliseconds(6182), milliseconds(9999)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock{std::chrono::system_clock::time_point(kWallStart + c.since)};
    SpreadTicker ticker(clock, clock::WallGrid(seconds(10), c.offset));
    EXPECT_EQ(ticker.firstTick(), clock.now() + c.wait);
    ticker.wait();
    EXPECT_EQ(clock.elapsed(), c.wait);
  }
}

TEST(SpreadTicker, KeepsTheMomentAndOnePendingTick) {
  // The fixed-schedule table, on the host's moment: the cycle that starts
  // at 60 runs to 130, the tick of 90 waits, that of 120 is dropped.
  struct Case {
    const char* name;
    int64_t period;
    std::vector<int64_t> lengths;
    std::vector<int64_t> starts;  // seconds after the first cycle
  } cases[] = {
      {"short cycles follow the rhythm", 30, {1, 1, 1}, {0, 30, 60}},
      {"long cycle: one tick waits, later ones dropped", 30, {1, 1, 70, 1, 1}, {0, 30, 60, 130, 150}},
      {"cycle exactly one period long", 10, {10, 10, 1}, {0, 10, 20}},
      {"cycle spanning many periods starts the next at once", 5, {2, 23, 1, 1}, {0, 5, 28, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock{std::chrono::system_clock::time_point(kWallStart + seconds(1))};
    const nanoseconds offset = milliseconds(2345);
    SpreadTicker ticker(clock, clock::WallGrid(seconds(c.period), offset));
    std::vector<nanoseconds> lengths;
    for (int64_t l : c.lengths) lengths.push_back(seconds(l));
    auto starts = spreadStarts(clock, ticker, lengths);
    std::vector<int64_t> got;
    for (const auto& s : starts) got.push_back((s.steadyNs - starts[0].steadyNs) / 1'000'000'000);
    EXPECT_EQ(got, c.starts);
    // Each cycle that starts at a tick, not late after a long one, starts
    // on the host's moment.
    EXPECT_EQ(phaseOnGrid(starts[0].wallNs, seconds(c.period).count(), offset.count()), 0);
  }
}

// Whatever the wall clock does, two cycles start at least half a period
// and at most one and a half apart, and from the first tick after the step
// the cycles are back on the host's moment of the stepped clock.
TEST(SpreadTicker, AWallClockStepNeitherBurstsNorStops) {
  const nanoseconds period = seconds(10);
  const nanoseconds offset = milliseconds(6182);
  const nanoseconds day = std::chrono::hours(24);
  struct Case {
    const char* name;
    nanoseconds step;
    bool duringCycle;  // else while the ticker sleeps
  } cases[] = {
      {"an hour ahead", std::chrono::hours(1), false},
      {"an hour back", -std::chrono::hours(1), false},
      {"a day ahead (a resumed machine)", day, true},
      {"a year back", -day * 365, false},
      {"a year back, during a cycle", -day * 365, true},
      {"half a period ahead", period / 2, false},
      {"half a period back", -period / 2, true},
      {"a whole period ahead", period, false},
      {"a third of a period back", -period / 3, false},
      {"0.4 of a period ahead", period * 2 / 5, true},
      {"0.6 of a period ahead", period * 3 / 5, false},
      {"a moment before the tick, back", -milliseconds(1), false},
      {"a moment ahead", milliseconds(1), true},
      {"an odd step ahead", seconds(12'345) + milliseconds(678), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock{std::chrono::system_clock::time_point(kWallStart + seconds(3))};
    SpreadTicker ticker(clock, clock::WallGrid(period, offset));
    // Cycles of 1.3 s; the step comes in the middle of the cycle before
    // cycle kStepAt, or after it, while the ticker sleeps.
    constexpr size_t kCycles = 12, kStepAt = 5;
    std::vector<Start> starts;
    for (size_t i = 0; i < kCycles; ++i) {
      ticker.wait();
      starts.push_back({clock.elapsed().count(), wallNs(clock)});
      clock.advance(milliseconds(650));
      if (i + 1 == kStepAt && c.duringCycle) clock.stepWall(c.step);
      clock.advance(milliseconds(650));
      if (i + 1 == kStepAt && !c.duringCycle) clock.stepWall(c.step);
    }
    ASSERT_EQ(starts.size(), kCycles);
    for (size_t i = 1; i < kCycles; ++i) {
      const int64_t gap = starts[i].steadyNs - starts[i - 1].steadyNs;
      EXPECT_GE(gap, (period / 2).count()) << "burst before cycle " << i;
      EXPECT_LE(gap, (period * 3 / 2).count()) << "stop before cycle " << i;
      // On the moment before the step, and again from the first tick after it.
      if (i != kStepAt) {
        EXPECT_EQ(phaseOnGrid(starts[i].wallNs, period.count(), offset.count()), 0) << "cycle " << i;
      }
    }
  }
}

// A wall clock that runs slow against the monotonic one (NTP slewing it)
// never carries the drift from one cycle to the next: each tick is put back
// on the grid, so the host stays on its moment within one cycle's drift.
TEST(SpreadTicker, SlewedWallClockKeepsTheMoment) {
  for (const nanoseconds drift : {milliseconds(-5), milliseconds(5)}) {
    SCOPED_TRACE(drift.count());
    testing::FakeClock clock{std::chrono::system_clock::time_point(kWallStart)};
    const nanoseconds period = seconds(30);
    SpreadTicker ticker(clock, clock::WallGrid(period, milliseconds(100)));
    const std::vector<nanoseconds> lengths(200, seconds(2));
    auto starts = spreadStarts(clock, ticker, lengths, [&](size_t i) {
      if (i > 0) clock.stepWall(drift);
    });
    for (size_t i = 0; i < starts.size(); ++i) {
      const int64_t phase =
          phaseOnGrid(starts[i].wallNs, period.count(), nanoseconds(milliseconds(100)).count());
      const int64_t off = phase > period.count() / 2 ? phase - period.count() : phase;
      EXPECT_LE(std::llabs(off), std::llabs(drift.count())) << "cycle " << i;
    }
  }
}

TEST(HostGrid, AMissingMachineIdIsSaidOnceAndTheHostNameAloneDecides) {
  struct Case {
    const char* name;
    bool machineId;
    std::vector<std::string> lines;  // after the date and time
  } cases[] = {
      {"machine id and host name", true, {}},
      {"no machine id",
       false,
       {"⚠️  Sin machine-id (fake: machineId not set): el momento del intervalo sale solo del nombre de "
        "host\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeReader reader;
    reader.hostnameResult = std::string("vm");
    if (c.machineId) reader.machineIdResult = std::string("3d1219c7c4c5404aaa1f6d2a48adfda4");
    testing::LogCapture log;
    const clock::WallGrid grid = hostGrid(reader, seconds(30));
    EXPECT_EQ(grid.period(), seconds(30));
    EXPECT_EQ(grid.offset(),
              clock::hostOffset(c.machineId ? "3d1219c7c4c5404aaa1f6d2a48adfda4" : "", "vm", seconds(30)));
    std::vector<std::string> lines;
    for (const auto& e : log.entries()) lines.push_back(e.substr(20));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(reader.machineIdCalls, 1);
  }
}

TEST(SpreadTicker, HugePeriodDoesNotOverflow) {
  // The fake's wall clock starts at the epoch, so that it can run for the
  // whole range of the monotonic one.
  testing::FakeClock clock{std::chrono::system_clock::time_point()};
  const nanoseconds huge(std::numeric_limits<int64_t>::max());
  SpreadTicker ticker(clock, clock::WallGrid(huge, huge - seconds(1)));
  ticker.wait();
  const auto first = clock.elapsed();
  EXPECT_GE(first, nanoseconds(0));
  ticker.wait();  // held at the end of the clock's range
  EXPECT_EQ(clock.elapsed(), huge);
}

}  // namespace
}  // namespace orvek::agent
