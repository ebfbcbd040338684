// One report cycle: what it logs, in which order, and what it hands the sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "logging/log.h"
#include "main/loop.h"
#include "support/fake_clock.h"
#include "support/fake_reader.h"
#include "support/log_capture.h"

namespace orvek::agent {
namespace {

using testing::LogCapture;

struct Sent {
  int calls = 0;
  std::string action;
};

CycleDeps depsFor(testing::FakeReader& reader, testing::FakeClock& clock, Sent& sent,
                  orvek::Result<void> outcome) {
  return CycleDeps{
      reader,
      clock,
      {std::chrono::milliseconds(1)},
      [](const std::string&, const std::vector<std::string>&) -> orvek::Result<void> { return {}; },
      [&sent, outcome](const Config&, const metrics::Metricas&, const std::string& action,
                       report::HeartbeatAnswer&) {
        ++sent.calls;
        sent.action = action;
        return outcome;
      }};
}

TEST(Reportar, AcceptedLineShowsTheRecordsFigures) {
  testing::FakeReader reader;
  reader.memoryResult = platform::MemoryStats{16ull << 30, 0, 0, 61.47};
  reader.cpuTimesQueue.push_back(platform::CpuTimes{.user = 0, .idle = 0});
  reader.cpuTimesQueue.push_back(platform::CpuTimes{.user = 123, .idle = 877});
  reader.tcpCountResult = 85;
  for (int i = 1; i <= 12; ++i) reader.addProcess(i, "p" + std::to_string(i), (10ull + i) << 20, 1);
  testing::FakeClock clock;
  Sent sent;
  auto deps = depsFor(reader, clock, sent, {});
  Config cfg{.APIURL = "http://127.0.0.1:1", .Token = "t", .Interval = 30, .CPUThreshold = 90};
  int64_t consecAlto = 0;
  LogCapture log;
  reportar(cfg, consecAlto, deps);
  std::string text = log.text();
  EXPECT_NE(text.find(" ✅ Heartbeat | RAM: 61.5% | CPU: 12.3% | TCP: 85 | Procs: 10\n"), std::string::npos)
      << text;
  EXPECT_EQ(sent.calls, 1);
  EXPECT_EQ(sent.action, "");
}

TEST(Reportar, DebugDumpComesFirstThenThePressureLinesThenOneHeartbeatLine) {
  testing::FakeReader reader;
  reader.cpuTimesQueue.push_back(platform::CpuTimes{.user = 0, .idle = 0});
  reader.cpuTimesQueue.push_back(platform::CpuTimes{.user = 100, .idle = 0});
  reader.addProcess(42, "busy", 50ull << 20, 80);
  testing::FakeClock clock;
  Sent sent;
  auto deps = depsFor(reader, clock, sent, std::unexpected(orvek::Error("API respondió 503")));
  Config cfg{.APIURL = "http://127.0.0.1:1",
             .Token = "t",
             .Interval = 30,
             .Debug = true,
             .CPUThreshold = 90,
             .ReniceEnabled = true,
             .ReniceConsecutive = 1};
  int64_t consecAlto = 0;
  LogCapture log;
  reportar(cfg, consecAlto, deps);
  std::string text = log.text();
  size_t dump = text.find("📊 Métricas:\n{\n  \"hostname\": \"\",");
  size_t high = text.find("⚠️  CPU alta: 100.0% (reporte 1/1)");
  size_t renice = text.find("🔧 renice +19 aplicado a busy (PID 42, CPU 80.0%)");
  size_t failed = text.find("⚠️  Error enviando heartbeat: API respondió 503\n");
  ASSERT_NE(dump, std::string::npos) << text;
  ASSERT_NE(high, std::string::npos) << text;
  ASSERT_NE(renice, std::string::npos) << text;
  ASSERT_NE(failed, std::string::npos) << text;
  EXPECT_LT(dump, high);
  EXPECT_LT(high, renice);
  EXPECT_LT(renice, failed);
  EXPECT_EQ(sent.action, "renice +19 aplicado a busy (PID 42, CPU 80.0%)");
  EXPECT_EQ(consecAlto, 0);
  // The dump's later lines carry no date prefix.
  EXPECT_NE(text.find("\n  \"os\": "), std::string::npos);
}

// The failed-heartbeat line shows the error text with every password as
// "***" and every control character as an escape: the text may hold URLs
// with credentials (libcurl quotes the proxy's) and bytes a server chose (a
// Location header, for one), and neither may leak or forge a line.
TEST(Reportar, FailedHeartbeatLineHidesPasswordsAndCannotForgeALine) {
  struct Case {
    std::string label, cause, shown;
  };
  const std::vector<Case> cases = {
      {"passwords of the request's and the proxy's URL",
       "Post \"http://agent:se/cret@api.example/agent/heartbeat\": Unsupported proxy syntax in "
       "'http://puser:ppass@127.0.0.1:99999'",
       "Post \"http://agent:***@api.example/agent/heartbeat\": Unsupported proxy syntax in "
       "'http://puser:***@127.0.0.1:99999'"},
      {"control characters from a server",
       "redirección a \"http://x/\r\n2024/05/06 07:08:09 ✅ Heartbeat\x1b[1A\"",
       "redirección a \"http://x/\\r\\n2024/05/06 07:08:09 ✅ Heartbeat\\x1b[1A\""},
      {"both at once", "Post \"http://u:p#wd@h/\": bad\nline", "Post \"http://u:***@h/\": bad\\nline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FakeReader reader;
    testing::FakeClock clock;
    Sent sent;
    auto deps = depsFor(reader, clock, sent, std::unexpected(orvek::Error(c.cause)));
    Config cfg{.APIURL = "http://127.0.0.1:1", .Token = "t", .Interval = 30, .CPUThreshold = 90};
    int64_t consecAlto = 0;
    LogCapture log;
    reportar(cfg, consecAlto, deps);
    const std::string text = log.text();
    EXPECT_NE(text.find(" ⚠️  Error enviando heartbeat: " + c.shown + "\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    for (const char* secret : {"cret", "ppass", "w\n"})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// With honor_retry_after, a 429 or 503 with Retry-After holds back the
// heartbeats of the cycles that start before its moment; each such cycle
// still samples and runs the CPU-pressure step, and logs one line instead
// of the heartbeat's. The first cycle at or after the moment sends.
TEST(Reportar, RetryAfterHoldsBackTheHeartbeatsOfCyclesBeforeItsMoment) {
  struct Case {
    const char* name;
    bool honor;
    int status;
    std::string retryAfter;
    std::vector<int> sentAt;  // the cycles, at 0, 30, 60 and 90 s, that send
  } cases[] = {
      {"503 for 45 s: the cycle at 30 waits", true, 503, "45", {0, 60, 90}},
      {"429 for 60 s: the cycle at 60 sends", true, 429, "59", {0, 60, 90}},
      {"an HTTP-date 75 s ahead", true, 503, "Tue, 14 Nov 2023 22:14:35 GMT", {0, 90}},
      {"capped at 15 minutes", true, 503, "86400", {0}},
      {"without the setting nothing waits", false, 503, "45", {0, 30, 60, 90}},
      {"with another status nothing waits", true, 500, "45", {0, 30, 60, 90}},
      {"a value of neither form changes nothing", true, 503, "soon", {0, 30, 60, 90}},
      {"zero changes nothing", true, 503, "0", {0, 30, 60, 90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeReader reader;
    for (uint64_t i = 0; i < 8; ++i) reader.cpuTimesQueue.push_back(platform::CpuTimes{.user = 100 * i});
    reader.addProcess(42, "busy", 50ull << 20, 80);
    // The fake's wall clock starts at 2023-11-14 22:13:20 UTC.
    testing::FakeClock clock;
    std::vector<int> sentAt;
    CycleDeps deps{
        reader,
        clock,
        {std::chrono::milliseconds(1)},
        [](const std::string&, const std::vector<std::string>&) -> orvek::Result<void> { return {}; },
        [&](const Config&, const metrics::Metricas&, const std::string&, report::HeartbeatAnswer& a) {
          const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.elapsed()).count();
          sentAt.push_back(static_cast<int>(now) / 30 * 30);
          // The first answer asks for the wait; the later ones accept.
          if (sentAt.size() > 1) {
            a = report::HeartbeatAnswer{200, ""};
            return orvek::Result<void>{};
          }
          a = report::HeartbeatAnswer{c.status, c.retryAfter};
          return orvek::Result<void>(
              std::unexpected(orvek::Error("API respondió " + std::to_string(c.status))));
        }};
    Config cfg{.APIURL = "http://127.0.0.1:1",
               .Token = "t",
               .Interval = 30,
               .CPUThreshold = 90,
               .ReniceEnabled = true,
               .ReniceConsecutive = 100,
               .HonorRetryAfter = c.honor};
    int64_t consecAlto = 0;
    HeartbeatHold hold;
    LogCapture log;
    for (int cycle = 0; cycle < 4; ++cycle) {
      clock.advance(std::chrono::seconds(cycle * 30) - clock.elapsed());
      reportar(cfg, consecAlto, deps, &hold);
    }
    EXPECT_EQ(sentAt, c.sentAt);
    // The CPU-pressure step ran in every cycle, held or not.
    EXPECT_EQ(consecAlto, 4);
    size_t holdLines = 0;
    for (const auto& e : log.entries()) {
      if (e.find("⏳ Heartbeat en espera hasta las ") != std::string::npos) {
        ++holdLines;
        EXPECT_NE(e.find(" (Retry-After del servidor)\n"), std::string::npos) << e;
      }
    }
    EXPECT_EQ(holdLines, 4 - c.sentAt.size());
    EXPECT_EQ(log.entries().size(), 8u) << log.text();  // a high-CPU line and one heartbeat or hold line each
  }
}

TEST(Reportar, HoldLineShowsTheMomentInLocalTime) {
  testing::FakeReader reader;
  testing::FakeClock clock;
  CycleDeps deps{
      reader,
      clock,
      {std::chrono::milliseconds(1)},
      [](const std::string&, const std::vector<std::string>&) -> orvek::Result<void> { return {}; },
      [](const Config&, const metrics::Metricas&, const std::string&, report::HeartbeatAnswer& a) {
        a = report::HeartbeatAnswer{503, "120"};
        return orvek::Result<void>(std::unexpected(orvek::Error("API respondió 503")));
      }};
  Config cfg{.APIURL = "http://127.0.0.1:1",
             .Token = "t",
             .Interval = 30,
             .CPUThreshold = 90,
             .HonorRetryAfter = true};
  int64_t consecAlto = 0;
  HeartbeatHold hold;
  LogCapture log;
  reportar(cfg, consecAlto, deps, &hold);  // collection takes a second: the answer comes at 1 s
  reportar(cfg, consecAlto, deps, &hold);
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  const std::string moment = logging::localTimeText(std::chrono::system_clock::to_time_t(
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + 1 + 120))));
  EXPECT_EQ(entries[1].substr(20),
            "⏳ Heartbeat en espera hasta las " + moment + " (Retry-After del servidor)\n");
}

}  // namespace
}  // namespace orvek::agent
