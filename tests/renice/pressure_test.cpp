// The CPU-pressure step: a scripted runner stands in for renice (and once a
// real renice-named script on a temporary PATH), and the log is caught in
// memory and read back.
#include "renice/pressure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "exec/runner.h"
#include "logging/log.h"
#include "support/log_capture.h"
#include "support/subprocess.h"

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
  orvek::Result<void> result;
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
  const orvek::Result<void> ok;
  const orvek::Result<void> exit1 = orvek::fail("exit status 1");
  const struct {
    const char* name;
    config::Config cfg;
    int64_t before;
    Metricas m;
    orvek::Result<void> runResult;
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
    std::vector<double> cpus;  // in memory order; PIDs are 101, 102, 103...
    std::string pid;
  } cases[] = {
      {"tie goes to more memory", {12.5, 40.25, 40.25, 3}, "102"},
      {"largest last", {1, 2, 3}, "103"},
      {"largest first", {9, 2, 9, 3}, "101"},
      {"single", {0.01}, "101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProcesoInfo> top;
    for (size_t i = 0; i < c.cpus.size(); ++i) {
      top.push_back({static_cast<int32_t>(i + 101), "p" + std::to_string(i + 1), c.cpus[i], 100.0 - i});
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

// Process 1 and the agent itself are never reniced: the busiest of the
// others is, and the lines are the usual ones.
TEST_F(PressureTest, NeverProcessOneNorTheAgent) {
  const int32_t self = static_cast<int32_t>(::getpid());
  const struct {
    const char* name;
    std::vector<ProcesoInfo> top;
    std::string pid;  // empty when nothing is run
  } cases[] = {
      {"process 1 busiest", {{1, "init", 99, 10}, {300, "busy", 50, 5}}, "300"},
      {"the agent busiest", {{self, "orvek-agent", 99, 10}, {300, "busy", 50, 5}}, "300"},
      {"both ahead of the rest",
       {{300, "busy", 5, 50}, {self, "orvek-agent", 80, 10}, {1, "init", 99, 1}},
       "300"},
      {"no other process", {{1, "init", 99, 10}, {self, "orvek-agent", 80, 5}}, ""},
      {"the next one is idle", {{1, "init", 99, 10}, {300, "idle", 0, 5}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner run{{}, {}};
    int64_t consecAlto = 0;
    const std::string action =
        cpuPressureStep(config(true, 90, 1), sample(95, c.top), consecAlto, run.runner());
    const std::vector<std::string> lines = newLines();
    if (c.pid.empty()) {
      EXPECT_TRUE(run.calls.empty());
      EXPECT_EQ(action, "");
      EXPECT_EQ(lines, (std::vector<std::string>{"⚠️  CPU alta: 95.0% (reporte 1/1)"}));
      continue;
    }
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].args, (std::vector<std::string>{"-n", "19", "-p", c.pid}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "🔧 " + action);
    EXPECT_NE(action.find("(PID " + c.pid + ","), std::string::npos) << action;
  }
}

// With the agent's own runner and a real program named renice on a
// temporary PATH: the program gets its four arguments, and of the
// environment PATH and the locale variables only, never the proxy URL with
// its password. The busiest listed processes are process 1 and this one,
// so the third is chosen.
TEST_F(PressureTest, RealReniceGetsItsArgumentsAndNoSecrets) {
  testing::TempDir dir;
  dir.write("bin/renice",
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > '" +
                dir.file("args") +
                "'\n"
                "tr '\\000' '\\n' < /proc/$$/environ | sort > '" +
                dir.file("env") + "'\n",
            true);
  const std::string path = dir.file("bin") + ":/usr/bin:/bin";
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"PATH", path},
      {"LANG", "es_ES.UTF-8"},
      {"LANGUAGE", "es"},
      {"LC_ALL", "C.UTF-8"},
      {"LC_MESSAGES", "es_ES.UTF-8"},
      {"HTTPS_PROXY", "http://agent:s3cret@proxy.invalid:3128"},
      {"https_proxy", "http://agent:s3cret@proxy.invalid:3128"},
      {"HOME", "/var/lib/orvek"},
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  const std::vector<ProcesoInfo> top = {
      {1, "init", 99, 1}, {static_cast<int32_t>(::getpid()), "orvek-agent", 90, 2}, {4242, "busy", 50.25, 3}};
  int64_t consecAlto = 0;
  // The program ends at once; the real clock's limit only bounds a hang.
  const std::string action =
      cpuPressureStep(config(true, 90, 1), sample(95, top), consecAlto,
                      [](const std::string& name, const std::vector<std::string>& args) {
                        return orvek::exec::runProgram(name, args, orvek::clock::systemClock());
                      });
  for (const auto& [name, old] : saved) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  EXPECT_EQ(action, "renice +19 aplicado a busy (PID 4242, CPU 50.2%)");
  EXPECT_EQ(newLines(), (std::vector<std::string>{"⚠️  CPU alta: 95.0% (reporte 1/1)",
                                                  "🔧 renice +19 aplicado a busy (PID 4242, CPU 50.2%)"}));
  std::ifstream argsFile(dir.file("args"));
  std::stringstream args;
  args << argsFile.rdbuf();
  EXPECT_EQ(args.str(), "-n\n19\n-p\n4242\n");
  std::ifstream envFile(dir.file("env"));
  std::vector<std::string> env;
  for (std::string line; std::getline(envFile, line);) {
    // Locale variables that the test itself inherited come along too.
    if (line.starts_with("LC_") && !line.starts_with("LC_ALL=") && !line.starts_with("LC_MESSAGES="))
      continue;
    env.push_back(line);
  }
  EXPECT_EQ(env, (std::vector<std::string>{"LANG=es_ES.UTF-8", "LANGUAGE=es", "LC_ALL=C.UTF-8",
                                           "LC_MESSAGES=es_ES.UTF-8", "PATH=" + path}));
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

    FakeRunner fails{orvek::fail(c.error), {}};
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
