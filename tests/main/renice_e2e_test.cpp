// The CPU-pressure response end to end: the built agent, a fake renice first
// on PATH that records its arguments, the heartbeat receiver on loopback,
// and a busy child of this test that holds a lot of memory and spins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBusyVar = "ORVEK_E2E_BUSY_MB";
constexpr unsigned kMaxSpinners = 4;

[[noreturn]] void spin() {
  volatile uint64_t n = 0;
  for (;;) n = n + 1;
}

// When this binary is started with kBusyVar set, it is the busy child: it
// touches that many MiB, so that they are resident, says "ready" and keeps
// several processors busy until it is ended. Several spinning threads give
// it a lifetime CPU percentage above that of any single-threaded process on
// a busy build machine.
const bool kBusyMode = [] {
  const char* mb = std::getenv(kBusyVar);
  if (mb == nullptr) return false;
  const size_t bytes = static_cast<size_t>(std::strtoul(mb, nullptr, 10)) << 20;
  volatile char* mem = static_cast<volatile char*>(std::malloc(bytes));
  if (mem == nullptr) std::_Exit(3);
  for (size_t i = 0; i < bytes; i += 4096) mem[i] = 1;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  const unsigned spinners = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxSpinners);
  for (unsigned i = 1; i < spinners; ++i) std::thread(spin).detach();
  spin();
}();

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The receiver on loopback and the busy child, for one test.
class ReniceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    rx_.emplace(std::vector<std::string>{ORVEK_RECEIVER_BIN, "--port", "0", "--jsonl"});
    auto listening = rx_->waitStderr("listening ", testing::kPatience);
    ASSERT_TRUE(listening);
    port_ = std::stoi(listening->substr(listening->find(' ') + 1));

    self_ = selfPath();
    ASSERT_FALSE(self_.empty());
    busy_.emplace(std::vector<std::string>{self_}, std::vector<std::string>{std::string(kBusyVar) + "=512"});
    ASSERT_TRUE(busy_->waitStdout("ready", testing::kPatience)) << "busy child did not start";
  }

  // An agent at interval 1 that renices at the first high cycle, with
  // dir/bin first on its PATH; `argv` runs it (the configuration's path is
  // appended).
  Subprocess startAgent(TempDir& dir, std::vector<std::string> argv) {
    dir.write("agent.yml", "api_url: http://127.0.0.1:" + std::to_string(port_) +
                               "\ntoken: t\ninterval: 1\nrenice_enabled: true\ncpu_threshold: 1\n"
                               "renice_consecutive: 1\n");
    const char* path = std::getenv("PATH");
    argv.push_back(dir.file("agent.yml"));
    return Subprocess(argv, {"PATH=" + dir.file("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
  }

  std::optional<Subprocess> rx_;
  int port_ = 0;
  std::string self_;
  std::optional<Subprocess> busy_;
};

TEST_F(ReniceEndToEnd, BusiestTopProcessIsRenicedLoggedAndReported) {
  const std::string pid = std::to_string(busy_->pid());
  // The kernel names a process after the file it runs.
  const std::string name = self_.substr(self_.rfind('/') + 1).substr(0, 15);

  TempDir dir;
  const std::string argsFile = dir.file("renice.args");
  dir.write("bin/renice", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + argsFile + "'\nexit 0\n", true);
  Subprocess agent = startAgent(dir, {ORVEK_AGENT_BIN, "-config"});

  // Other busy processes of the machine may win a cycle; ours wins soon.
  const std::string logged = "🔧 renice +19 aplicado a " + name + " (PID " + pid + ", CPU ";
  auto line = agent.waitStderr(logged, testing::kPatience);
  ASSERT_TRUE(line) << agent.stderrText();
  EXPECT_NE(agent.stderrText().find("⚠️  CPU alta: "), std::string::npos);
  const std::string action = line->substr(line->find("renice +19"));
  EXPECT_EQ(action.back(), ')');

  std::istringstream calls(readText(argsFile));
  std::vector<std::string> lines;
  for (std::string l; std::getline(calls, l);) lines.push_back(l);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "-n 19 -p " + pid), lines.end()) << readText(argsFile);

  // The heartbeat of that cycle carries the same text, and its record keeps
  // the memory order with the busy child in it.
  for (;;) {
    auto got = rx_->waitStdout("renice_action", testing::kPatience);
    ASSERT_TRUE(got) << "no heartbeat with the logged action: " << action;
    auto hb = nlohmann::json::parse(*got)["heartbeat"];
    if (hb["renice_action"] != action) continue;
    auto rec = nlohmann::json::parse(hb["metricas"].get<std::string>());
    const auto& top = rec["top_procs"];
    ASSERT_TRUE(top.is_array());
    bool listed = false;
    for (size_t i = 0; i < top.size(); ++i) {
      listed = listed || std::to_string(top[i]["pid"].get<int32_t>()) == pid;
      if (i > 0) {
        EXPECT_GE(top[i - 1]["ram_mb"].get<double>(), top[i]["ram_mb"].get<double>());
      }
    }
    EXPECT_TRUE(listed);
    break;
  }
}

// A renice that never ends (the first call; later ones return at once)
// costs the cycle its 10 s time limit, is logged as a failed renice, and the
// loop goes on. The agent was started with a
// descriptor open (fd 7), which the program does not inherit.
TEST_F(ReniceEndToEnd, HangingReniceIsKilledAfterTenSecondsAndTheLoopGoesOn) {
  TempDir dir;
  const std::string fdsFile = dir.file("renice.fds");
  dir.write("bin/renice",
            "#!/bin/sh\n[ -e '" + fdsFile + "' ] && exit 0\nls /proc/$$/fd > '" + fdsFile + ".tmp'; mv '" +
                fdsFile + ".tmp' '" + fdsFile + "'\nexec sleep 1000\n",
            true);
  Subprocess agent =
      startAgent(dir, {"/bin/sh", "-c", "exec 7<\"$1\"; exec \"$0\" -config \"$1\"", ORVEK_AGENT_BIN});

  auto failed = agent.waitStderr("❌ renice falló para PID ", testing::kPatience);
  ASSERT_TRUE(failed) << agent.stderrText();
  EXPECT_TRUE(failed->ends_with("): tiempo de espera agotado tras 10 s (programa terminado)")) << *failed;
  // The same cycle still sends its heartbeat, and the next cycle follows.
  EXPECT_TRUE(rx_->waitStdout("\"n\":1", testing::kPatience)) << agent.stderrText();
  EXPECT_TRUE(agent.waitStderr("(reporte 2/1)", testing::kPatience)) << agent.stderrText();
  // The program saw its three standard streams and the descriptor of the
  // script it runs, nothing the agent inherited.
  std::istringstream fds(readText(fdsFile));
  std::vector<std::string> open;
  for (std::string l; std::getline(fds, l);) open.push_back(l);
  EXPECT_EQ(std::find(open.begin(), open.end(), "7"), open.end()) << readText(fdsFile);
}

}  // namespace
}  // namespace orvek::testing
