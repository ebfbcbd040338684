/*
 * Checks a whole collection from end to end: a scripted reader supplies the operating system's
 * answers, a fake clock supplies the time, and collectMetrics turns both into one record. Reader
 * results have to be set before that call, because anything left unset fails and shows up as a
 * default value in the record. The last test leaves the collection aside and pins the timestamp
 * format on its own.
 */
#include "metrics/collect.h"

#include <gtest/gtest.h>

#include "metrics/json.h"
#include "platform/system_reader.h"
#include "support/fake_clock.h"
#include "support/fake_reader.h"
#include "support/zero_record.h"

namespace orvek::metrics {
namespace {

using std::chrono::seconds;

TEST(CollectMetrics, EverySourceFailingStillGivesACompleteRecord) {
  testing::FakeReader reader;  // every operation fails unless set
  reader.logicalProcessorCount = 4;
  testing::FakeClock clock(
      std::chrono::system_clock::time_point(seconds(1714979289)));  // 2024-05-06T07:08:09Z
  Metricas m = collectMetrics(reader, clock, {std::chrono::milliseconds(5)});
  auto text = toJson(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, testing::zeroRecordJson(platform::targetOS(), platform::targetArch()));
}

TEST(CollectMetrics, FrameFromHostInformation) {
  struct Case {
    const char* name;
    std::string platform, version;
    std::string wantOS;
  } cases[] = {
      {"platform and version", "debian", "12", "debian 12"},
      {"platform without version keeps the blank", "debian", "", "debian "},
      {"no platform keeps the build target", "", "12", platform::targetOS()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeReader reader;
    reader.hostnameResult = "web-1";
    testing::FakeClock clock(std::chrono::system_clock::time_point(seconds(1'700'090'061)));
    // Uptime is the clock's time less the first field: 1,700,090,061 - 1,700,000,000 = 90,061 s,
    // which is 86,400 + 3,600 + 60 + 1. The text form drops the last second.
    reader.hostInfoResult = platform::HostInfo{1'700'000'000, c.platform, c.version};
    Metricas m = collectMetrics(reader, clock, {std::chrono::milliseconds(1)});
    EXPECT_EQ(m.Hostname, "web-1");
    EXPECT_EQ(m.OS, c.wantOS);
    EXPECT_EQ(m.Uptime, 90061u);
    EXPECT_EQ(m.UptimeStr, "1d 1h 1m");
  }
}

TEST(CollectMetrics, TimestampMarksTheStartAndTheCpuWaitIsTheOnlySleep) {
  testing::FakeReader reader;
  // Between the two samples user and idle each grow by 50, so 50 of 100 ticks are busy.
  reader.cpuTimesQueue.push_back(platform::CpuTimes{.user = 100, .idle = 900});
  reader.cpuTimesQueue.push_back(platform::CpuTimes{.user = 150, .idle = 950});
  testing::FakeClock clock(
      std::chrono::system_clock::time_point(seconds(1714979289) + std::chrono::milliseconds(999)));
  // No options are passed here, so the one-second sleep expected below is the default interval.
  Metricas m = collectMetrics(reader, clock);
  EXPECT_EQ(m.ReportadoEn, "2024-05-06T07:08:09Z");  // fraction truncated, taken before the wait
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], seconds(1));
  EXPECT_EQ(m.CPU.Porcentaje, 50);
}

TEST(FormatRFC3339UTC, WholeSecondsInUTC) {
  using std::chrono::system_clock;
  EXPECT_EQ(formatRFC3339UTC(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
  // A leap day in a century year, which exists because 2000 is divisible by 400.
  EXPECT_EQ(formatRFC3339UTC(system_clock::time_point(seconds(951782400))), "2000-02-29T00:00:00Z");
}

}  // namespace
}  // namespace orvek::metrics
