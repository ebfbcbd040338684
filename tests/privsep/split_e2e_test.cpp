// The built agent as collector and sender: the token lives in the sender
// alone, the sender holds nothing else, and either process ends the other.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/subprocess.h"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;

int startReceiver(std::optional<Subprocess>& rx) {
  rx.emplace(std::vector<std::string>{ORVEK_RECEIVER_BIN, "--port", "0", "--jsonl"});
  auto line = rx->waitStderr("listening ", kPatience);
  if (!line) return -1;
  return std::stoi(line->substr(line->find(' ') + 1));
}

// The agent's one child: the sender.
pid_t senderOf(pid_t agent) {
  std::istringstream children(
      readText("/proc/" + std::to_string(agent) + "/task/" + std::to_string(agent) + "/children"));
  pid_t pid = -1;
  children >> pid;
  return pid;
}

std::string statusField(pid_t pid, const std::string& name) {
  std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) {
      size_t v = line.find_first_not_of(" \t", name.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  }
  return "";
}

// How often `needle` is in the readable private memory of `pid` (mappings
// under a gigabyte: a sanitizer's shadow is a reservation, not data).
int copiesInMemory(pid_t pid, const std::string& needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  int found = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || end - start >= (1UL << 30)) continue;
    std::string data(end - start, '\0');
    mem.clear();
    mem.seekg(static_cast<std::streamoff>(start));
    if (!mem.read(data.data(), static_cast<std::streamsize>(data.size()))) continue;
    for (size_t at = data.find(needle); at != std::string::npos; at = data.find(needle, at + 1)) ++found;
  }
  return found;
}

struct Agent {
  std::optional<Subprocess> rx;
  TempDir dir;
  std::optional<Subprocess> agent;
  explicit Agent(const std::string& token, std::vector<std::string> extraArgs = {}) {
    int port = startReceiver(rx);
    EXPECT_GT(port, 0);
    dir.write("agent.yml",
              "api_url: http://127.0.0.1:" + std::to_string(port) + "\ntoken: " + token + "\ninterval: 1\n");
    std::vector<std::string> argv{ORVEK_AGENT_BIN, "-config", dir.file("agent.yml")};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    agent.emplace(argv);
  }
};

TEST(SplitAgent, TokenIsOnlyInTheSendersMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading another process's memory needs root";
  // Given in the file and again on the command line, whose text the
  // process's stack keeps.
  const std::string token = "tok-" + std::to_string(::getpid()) + "-only-the-sender-holds-me";
  Agent a(token, {"-token", token});
  ASSERT_TRUE(a.rx->waitStdout("\"n\":2", kPatience)) << a.agent->stderrText();
  EXPECT_NE(a.rx->stdoutLines().back().find(token), std::string::npos) << "the heartbeat lost the token";
  pid_t sender = senderOf(a.agent->pid());
  ASSERT_GT(sender, 0);
  EXPECT_EQ(copiesInMemory(a.agent->pid(), token), 0) << "the collector still holds the token";
  EXPECT_GT(copiesInMemory(sender, token), 0) << "the test cannot see the sender's memory";
  EXPECT_EQ(a.agent->stderrText().find(token), std::string::npos) << "token logged";
}

TEST(SplitAgent, SenderHoldsNoCapabilityAndItsEndEndsTheCollector) {
  Agent a("secreto-de-la-prueba");
  auto line = a.agent->waitStderr("🔒 Procesos", kPatience);
  ASSERT_TRUE(line) << a.agent->stderrText();
  EXPECT_TRUE(std::regex_search(
      *line,
      std::regex(R"(🔒 Procesos \| colector: .+ \| envío: sin capacidades, no_new_privs, .*seccomp$)")))
      << *line;
  // The start-up line comes first, as before the split.
  ASSERT_GE(a.agent->stderrLines().size(), 2u);
  EXPECT_NE(a.agent->stderrLines()[0].find("🚀 orvek-agent iniciado"), std::string::npos);
  ASSERT_TRUE(a.agent->waitStderr("✅ Heartbeat", kPatience)) << a.agent->stderrText();

  pid_t sender = senderOf(a.agent->pid());
  ASSERT_GT(sender, 0);
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_EQ(statusField(sender, set), "0000000000000000") << set;
  }
  // Both processes run under their filters, the collector with no
  // capability beyond the two that read other processes' files.
  for (pid_t pid : {a.agent->pid(), sender}) {
    EXPECT_EQ(statusField(pid, "NoNewPrivs"), "1") << pid;
    EXPECT_EQ(statusField(pid, "Seccomp"), "2") << pid;
  }
  const uint64_t reading = (1u << 2) | (1u << 19);  // CAP_DAC_READ_SEARCH, CAP_SYS_PTRACE
  for (const char* set : {"CapPrm", "CapEff"}) {
    uint64_t held = std::stoull(statusField(a.agent->pid(), set), nullptr, 16);
    EXPECT_EQ(held & ~reading, 0u) << set << " of the collector";
  }
  EXPECT_EQ(statusField(a.agent->pid(), "CapAmb"), "0000000000000000") << "renice is off";
  // A stop signals every process of the service: the sender stays.
  ASSERT_EQ(::kill(sender, SIGTERM), 0);
  ASSERT_TRUE(a.agent->waitStderr("✅ Heartbeat", kPatience)) << a.agent->stderrText();

  ASSERT_EQ(::kill(sender, SIGKILL), 0);
  auto ended = a.agent->waitStderr("el proceso de envío terminó", kPatience);
  ASSERT_TRUE(ended) << a.agent->stderrText();
  EXPECT_NE(ended->find("(señal 9 SIGKILL)"), std::string::npos) << *ended;
  EXPECT_EQ(a.agent->wait(kPatience), 70);
}

TEST(SplitAgent, SenderEndsWithTheCollector) {
  Agent a("secreto-de-la-prueba");
  ASSERT_TRUE(a.agent->waitStderr("✅ Heartbeat", kPatience)) << a.agent->stderrText();
  pid_t sender = senderOf(a.agent->pid());
  ASSERT_GT(sender, 0);
  a.agent->terminate();
  // The sender is the collector's child, reaped by whoever adopts it; it is
  // gone once its /proc entry is, or shows it a zombie.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::string state;
  while (std::chrono::steady_clock::now() < deadline) {
    state = statusField(sender, "State");
    if (state.empty() || state.starts_with("Z")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(state.empty() || state.starts_with("Z")) << state;
}

}  // namespace
}  // namespace orvek::testing
