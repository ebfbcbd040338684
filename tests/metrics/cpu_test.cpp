// The CPU sampler: the busy/total rules on two counter samples, the one
// sleep between them on the clock seam, and the processor count that is set
// whatever the counters do.
#include <gtest/gtest.h>

#include <chrono>

#include "metrics/samplers.h"
#include "support/fake_clock.h"
#include "support/fake_reader.h"

namespace orvek::metrics {
namespace {

using platform::CpuTimes;
using testing::FakeClock;
using testing::fakeFailure;
using testing::FakeReader;

// Sets only the four counters that most cases vary; the others keep the defaults of CpuTimes.
CpuTimes times(uint64_t user, uint64_t system, uint64_t idle, uint64_t iowait = 0) {
  CpuTimes t;
  t.user = user;
  t.system = system;
  t.idle = idle;
  t.iowait = iowait;
  return t;
}

TEST(CpuUtilisation, BusyAndTotalRules) {
  CpuTimes base = times(100, 100, 1000, 50);
  // Busy grows by 30 and idle by 30, giving 50 %. Adding guest to the total as well would make it
  // 30 of 90.
  CpuTimes guest = base;
  guest.user += 30;
  guest.guest += 30;  // already inside user: must not grow the total
  guest.idle += 30;
  // Busy grows by 30 while the total grows by only 10, a raw ratio of 300 % that has to be capped.
  CpuTimes idleBack = base;  // idle counter stepping back, as on some kernels
  idleBack.user += 30;
  idleBack.idle -= 20;
  // Four busy states add 10 each and iowait adds 60, so 40 of 100 ticks are busy.
  CpuTimes allStates = base;
  allStates.nice += 10;
  allStates.irq += 10;
  allStates.softirq += 10;
  allStates.steal += 10;
  allStates.iowait += 60;

  struct Case {
    const char* name;
    CpuTimes a, b;
    double want;
  };
  // The order of the checks matters. With nothing moved, both differences are 0 and the answer is
  // 0, but with busy up by 50 and the total still 1250 the answer is 100. Busy growth therefore
  // has to be judged before the total, and a total that did not grow must never become the
  // divisor.
  const Case cases[] = {
      {"idle second", base, times(100, 100, 1100, 50), 0},
      {"nothing moved", base, base, 0},
      {"busy fell", base, times(90, 100, 1200, 50), 0},
      {"busy grew, total did not", base, times(150, 100, 950, 50), 100},
      {"half busy", base, times(125, 125, 1050, 50), 50},
      {"iowait counts as not busy", base, times(110, 100, 1000, 140), 10},
      {"guest left out of the total", base, guest, 50},
      {"ratio above 100 is lowered", base, idleBack, 100},
      {"nice, irq, softirq and steal are busy", base, allStates, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(cpuUtilisation(c.a, c.b), c.want);
  }
}

// Records how many counter reads had happened when the sampler slept.
class ObservingClock final : public orvek::clock::Clock {
 public:
  // Keeps a reference, so the reader must be declared before the clock and outlive it.
  explicit ObservingClock(const FakeReader& r) : reader_(r) {}
  std::chrono::system_clock::time_point now() const override { return inner_.now(); }
  std::chrono::steady_clock::time_point steadyNow() const override { return inner_.steadyNow(); }
  void sleepFor(std::chrono::nanoseconds d) override {
    // The count is taken before the sleep is passed on, so it holds just the reads that came
    // earlier.
    readsAtSleep.push_back(reader_.cpuTimesCalls);
    inner_.sleepFor(d);
  }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) override {
    return inner_.waitUntil(lock, cv, deadline, done);
  }
  const std::vector<std::chrono::nanoseconds>& sleeps() const { return inner_.sleeps; }
  std::vector<int> readsAtSleep;

 private:
  const FakeReader& reader_;
  FakeClock inner_;
};

TEST(SampleCPU, TwoReadsAroundOneSleepOfTheInterval) {
  FakeReader r;
  r.logicalProcessorCount = 8;
  // 79.999 % busy: stored truncated, so a threshold of 80 is not reached.
  r.cpuTimesQueue = {times(0, 0, 0), times(79'999, 0, 20'001)};
  ObservingClock clock(r);
  Metricas m;
  sampleCPU(r, clock, std::chrono::milliseconds(1000), m);
  EXPECT_EQ(m.CPU.Nucleos, 8);
  EXPECT_DOUBLE_EQ(m.CPU.Porcentaje, 79.99);
  EXPECT_EQ(r.cpuTimesCalls, 2);
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(clock.sleeps()[0], std::chrono::seconds(1));
  // A single 1 proves the order read, sleep, read: 0 would mean that the sleep came first, 2 that
  // both samples were taken before it.
  EXPECT_EQ(clock.readsAtSleep, std::vector<int>{1});
}

TEST(SampleCPU, FailedReadLeavesPercentZeroButSetsCount) {
  struct Case {
    const char* name;
    bool firstFails, secondFails;
  };
  const Case cases[] = {{"first read", true, false}, {"second read", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader r;
    r.logicalProcessorCount = 4;
    // The failure is wrapped in Result explicitly because both branches of the conditional need a
    // common type, and a bare std::unexpected and a CpuTimes have none.
    r.cpuTimesQueue.push_back(c.firstFails ? orvek::Result<CpuTimes>(std::unexpected(fakeFailure("cpu")))
                                           : times(0, 0, 0));
    // Measured against an all-zero first sample, this one would give 50 %. A failed first read
    // that was mistaken for zeros would therefore show up as a percentage other than 0.
    r.cpuTimesQueue.push_back(c.secondFails ? orvek::Result<CpuTimes>(std::unexpected(fakeFailure("cpu")))
                                            : times(50, 0, 50));
    FakeClock clock;
    Metricas m;
    sampleCPU(r, clock, std::chrono::seconds(1), m);
    EXPECT_EQ(m.CPU.Nucleos, 4);
    EXPECT_EQ(m.CPU.Porcentaje, 0);
    // Holds for a failed first read too: the sampler still sleeps instead of returning early.
    EXPECT_EQ(clock.sleeps.size(), 1u) << "a collection always lasts the interval";
  }
}

}  // namespace
}  // namespace orvek::metrics
