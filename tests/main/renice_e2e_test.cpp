// The CPU-pressure response end to end: the built agent, a fake renice first
// on PATH that records its arguments, the heartbeat receiver on loopback,
// and a busy child of this test that holds a lot of memory and spins.
#include <gtest/gtest.h>
#include <signal.h>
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
    busy_.emplace(std::vector<std::string>{self_},
                  std::vector<std::string>{std::string(kBusyVar) + "=" + std::to_string(busyMegabytes_)});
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
  int busyMegabytes_ = 512;
};

// The CPU pressure without a process that competes, by its memory, with
// the busy child of the tests above when they run at the same time: any
// process the agent picks will do, since the renice never ends.
class EndSignals : public ReniceEndToEnd {
 protected:
  EndSignals() { busyMegabytes_ = 1; }
};

TEST_F(ReniceEndToEnd, BusiestTopProcessIsRenicedLoggedAndReported) {
  const std::string pid = std::to_string(busy_->pid());
  // The kernel names a process after the file it runs.
  const std::string name = self_.substr(self_.rfind('/') + 1).substr(0, 15);

  TempDir dir;
  // The shell that runs the script keeps its path and arguments in its
  // command line while it sleeps. The system's renice runs only for the
  // busy child of this test, so that no other process of the machine
  // (another run's busy child, say) is ever reniced.
  const std::string script = dir.file("bin/renice");
  dir.write("bin/renice", "#!/bin/sh\n[ \"$4\" = " + pid + " ] && /usr/bin/renice \"$@\"\nsleep 2\nexit 0\n",
            true);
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
  // The real renice lowered the child's priority: its nice value, the 19th
  // field of its stat line, counted after the name.
  const std::string statLine = readText("/proc/" + pid + "/stat");
  std::istringstream stat(statLine.substr(statLine.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; stat >> f;) fields.push_back(f);
  ASSERT_GT(fields.size(), 16u);
  EXPECT_EQ(fields[16], "19");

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

// The PIDs of the children of every thread of `pid`.
std::vector<pid_t> childPids(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(readText(task.path().string() + "/children"));
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// Whether `pid` has ended (gone, or a zombie not yet reaped by its new parent).
bool ended(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

// SIGTERM and SIGINT end the agent at once, run directly and as PID 1 of a
// PID namespace of its own (a container without the host's), with the
// status that a death by that signal reports, and take along a renice that
// never ends.
TEST_F(EndSignals, EndTheAgentAndItsReniceAtOnce) {
  const struct {
    int sig;
    bool pid1;
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}, {SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.pid1 ? ", as PID 1" : ", directly"));
    TempDir dir;
    // (A program the agent starts may create no file: it is watched in /proc.)
    dir.write("bin/renice", "#!/bin/sh\nexec sleep 1000\n", true);
    std::vector<std::string> argv;
    if (c.pid1) {
      // The machine's /proc stays, so that the agent sees the busy child.
      argv = {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"};
      if (::geteuid() != 0) argv.insert(argv.end(), {"--user", "--map-root-user"});
      argv.push_back("--");
    }
    argv.insert(argv.end(), {ORVEK_AGENT_BIN, "-config"});
    Subprocess agent = startAgent(dir, argv);
    ASSERT_TRUE(agent.waitStderr("orvek-agent iniciado", kPatience)) << agent.stderrText();
    pid_t target = agent.pid();
    if (c.pid1) {
      const auto inside = childPids(agent.pid());
      ASSERT_EQ(inside.size(), 1u);
      target = inside.front();
    }
    // The renice runs (it ends at the runner's limit of 10 s, long after
    // the signal has been sent): the agent's child that sleeps, beside the
    // agent's own processes.
    pid_t renice = 0;
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         renice == 0 && std::chrono::steady_clock::now() < until;) {
      for (const auto& [child, cmd] : childrenOf(target)) {
        if (cmd.starts_with("sleep 1000")) renice = child;
      }
      if (renice == 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(renice, 0) << agent.stderrText();

    ASSERT_EQ(::kill(target, c.sig), 0);
    const auto status = agent.wait(kPatience);
    ASSERT_TRUE(status) << "the agent did not end";
    // unshare passes on its child's exit status.
    EXPECT_EQ(*status, c.pid1 ? 128 + c.sig : -c.sig);
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         !ended(renice) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ended(renice)) << "the renice outlived the agent";
  }
}

}  // namespace
}  // namespace orvek::testing
