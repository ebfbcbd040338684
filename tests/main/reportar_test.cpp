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
      [&sent, outcome](const Config&, const metrics::Metricas&, const std::string& action) {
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

}  // namespace
}  // namespace orvek::agent
