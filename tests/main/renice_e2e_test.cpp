// The CPU-pressure response end to end: the built agent, a fake renice first
// on PATH that records its arguments, the heartbeat receiver on loopback,
// and a busy child of this test that holds a lot of memory and spins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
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
// The agent's children and their command lines, NULs as blanks. The
// programs the agent starts run under its seccomp filter, which lets them
// write no file, so the test watches the fake renice through /proc.
std::vector<std::pair<pid_t, std::string>> childrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> out;
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::istringstream children(readText(task.path().string() + "/children"));
    for (pid_t pid; children >> pid;) {
      std::string cmd = readText("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      out.emplace_back(pid, cmd);
    }
  }
  return out;
}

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
  // The shell that runs the script keeps its path and arguments in its
  // command line while it sleeps.
  const std::string script = dir.file("bin/renice");
  dir.write("bin/renice", "#!/bin/sh\nsleep 2\nexit 0\n", true);
  Subprocess agent = startAgent(dir, {ORVEK_AGENT_BIN, "-config"});

  // Other busy processes of the machine may win a cycle; ours wins soon.
  const std::string logged = "🔧 renice +19 aplicado a " + name + " (PID " + pid + ", CPU ";
  std::vector<std::string> lines;
  std::optional<std::string> line;
  for (auto end = std::chrono::steady_clock::now() + testing::kPatience;
       !line && std::chrono::steady_clock::now() < end;) {
    for (const auto& [child, cmd] : childrenOf(agent.pid())) {
      const std::string head = "/bin/sh " + script + " ";
      if (cmd.starts_with(head)) {
        std::string args = cmd.substr(head.size());
        while (args.ends_with(" ")) args.pop_back();
        if (std::find(lines.begin(), lines.end(), args) == lines.end()) lines.push_back(args);
      }
    }
    line = agent.waitStderr(logged, std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(line) << agent.stderrText();
  EXPECT_NE(agent.stderrText().find("⚠️  CPU alta: "), std::string::npos);
  const std::string action = line->substr(line->find("renice +19"));
  EXPECT_EQ(action.back(), ')');

  std::string seen;
  for (const auto& l : lines) seen += l + "\n";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "-n 19 -p " + pid), lines.end()) << seen;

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
  // The test makes the marker once it has seen the first call hang.
  const std::string marker = dir.file("renice.seen");
  dir.write("bin/renice", "#!/bin/sh\n[ -e '" + marker + "' ] && exit 0\nexec sleep 1000\n", true);
  Subprocess agent =
      startAgent(dir, {"/bin/sh", "-c", "exec 7<\"$1\"; exec \"$0\" -config \"$1\"", ORVEK_AGENT_BIN});
  // The program sees its three standard streams and the descriptor of the
  // script it runs, nothing the agent inherited.
  std::vector<std::string> open;
  for (auto end = std::chrono::steady_clock::now() + testing::kPatience;
       open.empty() && std::chrono::steady_clock::now() < end;) {
    for (const auto& [child, cmd] : childrenOf(agent.pid())) {
      if (cmd != "sleep 1000 ") continue;
      std::error_code ec;
      for (const auto& fd :
           std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
        open.push_back(fd.path().filename().string());
      }
    }
    if (open.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(open.empty()) << "the hanging renice was not seen\n" << agent.stderrText();
  dir.write("renice.seen", "");

  auto failed = agent.waitStderr("❌ renice falló para PID ", testing::kPatience);
  ASSERT_TRUE(failed) << agent.stderrText();
  EXPECT_TRUE(failed->ends_with("): tiempo de espera agotado tras 10 s (programa terminado)")) << *failed;
  // The same cycle still sends its heartbeat, and the next cycle follows.
  EXPECT_TRUE(rx_->waitStdout("\"n\":1", testing::kPatience)) << agent.stderrText();
  EXPECT_TRUE(agent.waitStderr("(reporte 2/1)", testing::kPatience)) << agent.stderrText();
  std::string listed;
  for (const auto& fd : open) listed += fd + " ";
  EXPECT_EQ(std::find(open.begin(), open.end(), "7"), open.end()) << listed;
}

}  // namespace
}  // namespace orvek::testing
