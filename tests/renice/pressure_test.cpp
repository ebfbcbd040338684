// The CPU-pressure step without real processes: a scripted runner stands in
// for renice, and the log is caught in memory and read back.
#include "renice/pressure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/log_capture.h"

namespace orvek::renice {
namespace {

using metrics::Metricas;
using metrics::ProcesoInfo;

constexpr size_t kPrefixLength = sizeof("2024/05/06 07:08:09 ") - 1;

struct Call {
  std::string name;
  std::vector<std::string> args;
};

// Records every call and answers with `result`.
struct FakeRunner {
  platform::Result<void> result;
  std::vector<Call> calls;

  ProgramRunner runner() {
    return [this](const std::string& name, const std::vector<std::string>& args) {
      calls.push_back({name, args});
      return result;
    };
  }
};

config::Config config(bool enabled, double threshold, int64_t consecutive) {
  config::Config cfg;
  cfg.ReniceEnabled = enabled;
  cfg.CPUThreshold = threshold;
  cfg.ReniceConsecutive = consecutive;
  return cfg;
}

Metricas sample(double cpu, std::optional<std::vector<ProcesoInfo>> top) {
  Metricas m;
  m.CPU.Porcentaje = cpu;
  m.TopProcs = std::move(top);
  return m;
}

const std::vector<ProcesoInfo> kTop = {
    {7, "postgres", 12.5, 900},
    {42, "java", 150, 800},
    {9, "sshd", 3, 10},
};

class PressureTest : public ::testing::Test {
 protected:
  // The entries logged since the last call, line by line, without their
  // date and time.
  std::vector<std::string> newLines() {
    std::istringstream text(log_.text());
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; std::getline(text, line); ++i) {
      if (i < seen_) continue;
      EXPECT_GE(line.size(), kPrefixLength);
      lines.push_back(line.substr(std::min(kPrefixLength, line.size())));
    }
    seen_ += lines.size();
    return lines;
  }

  testing::LogCapture log_;
  size_t seen_ = 0;
};

TEST_F(PressureTest, TransitionsOfOneCycle) {
  const platform::Result<void> ok;
  const platform::Result<void> exit1 = platform::fail("exit status 1");
  const struct {
    const char* name;
    config::Config cfg;
    int64_t before;
    Metricas m;
    platform::Result<void> runResult;
    int64_t after;
    std::vector<std::string> lines;
    std::string action;
    bool ran;
  } cases[] = {
      {"disabled", config(false, 90, 2), 5, sample(99, kTop), ok, 0, {}, "", false},
      {"below the threshold", config(true, 90, 2), 3, sample(89.99, kTop), ok, 0, {}, "", false},
      {"threshold not a number", config(true, NAN, 1), 3, sample(99, kTop), ok, 0, {}, "", false},
      {"sample not a number", config(true, 90, 1), 3, sample(NAN, kTop), ok, 0, {}, "", false},
      {"high, count below R",
       config(true, 90, 2),
       0,
       sample(95.25, kTop),
       ok,
       1,
       {"⚠️  CPU alta: 95.2% (reporte 1/2)"},
       "",
       false},
      {"equal to the threshold is high",
       config(true, 90, 3),
       1,
       sample(90, kTop),
       ok,
       2,
       {"⚠️  CPU alta: 90.0% (reporte 2/3)"},
       "",
       false},
      {"no top processes",
       config(true, 90, 2),
       1,
       sample(95, std::nullopt),
       ok,
       2,
       {"⚠️  CPU alta: 95.0% (reporte 2/2)"},
       "",
       false},
      {"empty top processes",
       config(true, 90, 2),
       1,
       sample(95, std::vector<ProcesoInfo>{}),
       ok,
       2,
       {"⚠️  CPU alta: 95.0% (reporte 2/2)"},
       "",
       false},
      {"busiest is idle",
       config(true, 90, 2),
       2,
       sample(95.26, {{{1, "a", 0, 50}, {2, "b", 0, 40}}}),
       ok,
       3,
       {"⚠️  CPU alta: 95.3% (reporte 3/2)"},
       "",
       false},
      {"busiest has PID 0",
       config(true, 90, 1),
       0,
       sample(95, {{{0, "idle", 50, 50}, {5, "b", 10, 40}}}),
       ok,
       1,
       {"⚠️  CPU alta: 95.0% (reporte 1/1)"},
       "",
       false},
      {"command fails",
       config(true, 90, 2),
       1,
       sample(95.35, kTop),
       exit1,
       2,
       {"⚠️  CPU alta: 95.3% (reporte 2/2)", "❌ renice falló para PID 42 (java): exit status 1"},
       "",
       true},
      {"command succeeds",
       config(true, 90, 2),
       4,
       sample(100, kTop),
       ok,
       0,
       {"⚠️  CPU alta: 100.0% (reporte 5/2)", "🔧 renice +19 aplicado a java (PID 42, CPU 150.0%)"},
       "renice +19 aplicado a java (PID 42, CPU 150.0%)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner run{c.runResult, {}};
    int64_t consecAlto = c.before;
    const std::string action = cpuPressureStep(c.cfg, c.m, consecAlto, run.runner());
    EXPECT_EQ(consecAlto, c.after);
    EXPECT_EQ(newLines(), c.lines);
    EXPECT_EQ(action, c.action);
    ASSERT_EQ(run.calls.size(), c.ran ? 1u : 0u);
    if (c.ran) {
      EXPECT_EQ(run.calls[0].name, "renice");
      EXPECT_EQ(run.calls[0].args, (std::vector<std::string>{"-n", "19", "-p", "42"}));
    }
  }
}

TEST_F(PressureTest, CulpableIsTheFirstOfTheLargestCpuInMemoryOrder) {
  const struct {
    const char* name;
    std::vector<double> cpus;  // in memory order; PIDs are 1, 2, 3...
    std::string pid;
  } cases[] = {
      {"tie goes to more memory", {12.5, 40.25, 40.25, 3}, "2"},
      {"largest last", {1, 2, 3}, "3"},
      {"largest first", {9, 2, 9, 3}, "1"},
      {"single", {0.01}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProcesoInfo> top;
    for (size_t i = 0; i < c.cpus.size(); ++i) {
      top.push_back({static_cast<int32_t>(i + 1), "p" + std::to_string(i + 1), c.cpus[i], 100.0 - i});
    }
    const Metricas m = sample(95, top);
    FakeRunner run{{}, {}};
    int64_t consecAlto = 0;
    const std::string action = cpuPressureStep(config(true, 90, 1), m, consecAlto, run.runner());
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].args.back(), c.pid);
    EXPECT_NE(action.find("(PID " + c.pid + ","), std::string::npos) << action;
    // The record's own list keeps its memory order.
    ASSERT_TRUE(m.TopProcs.has_value());
    for (size_t i = 0; i < top.size(); ++i) EXPECT_EQ((*m.TopProcs)[i].PID, top[i].PID);
    newLines();
  }
}

// A process chooses its own name. It goes into the log as an argument, never
// as the format, and a line break or a terminal escape in it (or in the
// runner's error) shows as an escape, so no entry can be forged; the action
// handed to the heartbeat keeps the name as it is.
TEST_F(PressureTest, NamesReachTheLogLiterallyAndCannotForgeALine) {
  struct Case {
    std::string label, name, shownName, error, shownError;
  };
  const std::vector<Case> cases = {
      {"printf directives", "evil %s %n %d {} 100%", "evil %s %n %d {} 100%", "signal: killed",
       "signal: killed"},
      {"control characters", "x\n2024/05/06 07:08:09 🔧 falso\r\t\x1b[2J\x7f",
       "x\\n2024/05/06 07:08:09 🔧 falso\\r\\t\\x1b[2J\\x7f", "exec /tmp/a\nb: Permission denied",
       "exec /tmp/a\\nb: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Metricas m = sample(95, {{{77, c.name, 50, 10}}});
    int64_t consecAlto = 0;

    FakeRunner fails{platform::fail(c.error), {}};
    EXPECT_EQ(cpuPressureStep(config(true, 90, 1), m, consecAlto, fails.runner()), "");
    FakeRunner ok{{}, {}};
    const std::string action = cpuPressureStep(config(true, 90, 1), m, consecAlto, ok.runner());
    EXPECT_EQ(action, "renice +19 aplicado a " + c.name + " (PID 77, CPU 50.0%)");
    EXPECT_EQ(newLines(), (std::vector<std::string>{
                              "⚠️  CPU alta: 95.0% (reporte 1/1)",
                              "❌ renice falló para PID 77 (" + c.shownName + "): " + c.shownError,
                              "⚠️  CPU alta: 95.0% (reporte 2/1)",
                              "🔧 renice +19 aplicado a " + c.shownName + " (PID 77, CPU 50.0%)",
                          }));
  }
}

// Several cycles in a row: the count, the resets and when the command runs.
TEST_F(PressureTest, SequencesOfCycles) {
  const struct {
    const char* name;
    int64_t consecutive;
    std::vector<double> cpus;
    std::vector<int64_t> counts;  // consecAlto after each cycle
    std::vector<bool> ran;
  } cases[] = {
      {"two high cycles trigger", 2, {95, 95}, {1, 0}, {false, true}},
      {"a low cycle resets", 2, {95, 80, 95}, {1, 0, 1}, {false, false, false}},
      {"R 1 runs on every high cycle", 1, {95, 95, 95}, {0, 0, 0}, {true, true, true}},
      {"after a success R more are needed", 2, {95, 95, 95, 95}, {1, 0, 1, 0}, {false, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t consecAlto = 0;
    for (size_t i = 0; i < c.cpus.size(); ++i) {
      SCOPED_TRACE(i);
      FakeRunner run{{}, {}};
      const std::string action =
          cpuPressureStep(config(true, 90, c.consecutive), sample(c.cpus[i], kTop), consecAlto, run.runner());
      EXPECT_EQ(consecAlto, c.counts[i]);
      EXPECT_EQ(run.calls.size(), c.ran[i] ? 1u : 0u);
      EXPECT_EQ(action.empty(), !c.ran[i]);
    }
    newLines();
  }
}

}  // namespace
}  // namespace orvek::renice
