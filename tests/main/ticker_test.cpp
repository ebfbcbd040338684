#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "main/loop.h"
#include "support/fake_clock.h"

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

}  // namespace
}  // namespace orvek::agent
