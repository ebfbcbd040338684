// The built agent as collector and sender: the token lives in the sender
// alone, the sender holds nothing else, and either process ends the other.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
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

// The agent's children in the order it started them: the sender, then the
// prober.
std::vector<pid_t> childrenOf(pid_t agent) {
  std::istringstream children(
      readText("/proc/" + std::to_string(agent) + "/task/" + std::to_string(agent) + "/children"));
  std::vector<pid_t> out;
  for (pid_t pid; children >> pid;) out.push_back(pid);
  return out;
}
pid_t senderOf(pid_t agent) {
  auto c = childrenOf(agent);
  return c.empty() ? -1 : c[0];
}
pid_t proberOf(pid_t agent) {
  auto c = childrenOf(agent);
  return c.size() < 2 ? -1 : c[1];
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

// Each process holds only its share: the collector nothing (renice is off),
// the prober the two reading capabilities, the sender nothing; all three
// under their filters. A stop signal to a helper leaves it running; a
// helper's end ends the collector with status 70 and a line that says so.
TEST(SplitAgent, EachProcessHoldsItsShareAndAHelpersEndEndsTheCollector) {
  struct Case {
    const char* helper;
    const char* ended;
  };
  for (const Case& c :
       {Case{"sender", "el proceso de envío terminó"}, Case{"prober", "el proceso de lectura terminó"}}) {
    SCOPED_TRACE(c.helper);
    Agent a("secreto-de-la-prueba");
    auto line = a.agent->waitStderr("🔒 Procesos", kPatience);
    ASSERT_TRUE(line) << a.agent->stderrText();
    EXPECT_TRUE(
        std::regex_search(*line, std::regex(R"(🔒 Procesos \| colector: ninguna, no_new_privs, seccomp \| )"
                                            R"(lectura: (CAP_DAC_READ_SEARCH CAP_SYS_PTRACE|ninguna), )"
                                            R"(no_new_privs, seccomp \| envío: sin capacidades, )"
                                            R"(no_new_privs, .*seccomp$)")))
        << *line;
    // The start-up line comes first, as before the split.
    ASSERT_GE(a.agent->stderrLines().size(), 2u);
    EXPECT_NE(a.agent->stderrLines()[0].find("🚀 orvek-agent iniciado"), std::string::npos);
    ASSERT_TRUE(a.agent->waitStderr("✅ Heartbeat", kPatience)) << a.agent->stderrText();

    pid_t sender = senderOf(a.agent->pid());
    pid_t prober = proberOf(a.agent->pid());
    ASSERT_GT(sender, 0);
    ASSERT_GT(prober, 0);
    for (pid_t pid : {a.agent->pid(), sender}) {
      for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
        EXPECT_EQ(statusField(pid, set), "0000000000000000") << set << " of " << pid;
      }
    }
    const std::string reading = ::geteuid() == 0 ? "0000000000080004" : "0000000000000000";
    EXPECT_EQ(statusField(prober, "CapEff"), reading);
    EXPECT_EQ(statusField(prober, "CapPrm"), reading);
    EXPECT_EQ(statusField(prober, "CapAmb"), "0000000000000000");
    for (pid_t pid : {a.agent->pid(), sender, prober}) {
      EXPECT_EQ(statusField(pid, "NoNewPrivs"), "1") << pid;
      EXPECT_EQ(statusField(pid, "Seccomp"), "2") << pid;
    }

    const pid_t helper = std::string(c.helper) == "sender" ? sender : prober;
    // A stop signals every process of the service: the helper stays.
    ASSERT_EQ(::kill(helper, SIGTERM), 0);
    ASSERT_TRUE(a.agent->waitStderr("✅ Heartbeat", kPatience)) << a.agent->stderrText();
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    auto ended = a.agent->waitStderr(c.ended, kPatience);
    ASSERT_TRUE(ended) << a.agent->stderrText();
    EXPECT_NE(ended->find("(señal 9 SIGKILL)"), std::string::npos) << *ended;
    EXPECT_EQ(a.agent->wait(kPatience), 70);
  }
}

// The prober's answers are the record's: the TCP count sees the sender's
// connection to the receiver, and the OS names are PID 1's.
TEST(SplitAgent, TheProbersAnswersAreInTheRecord) {
  Agent a("secreto-de-la-prueba");
  auto got = a.rx->waitStdout("\"n\":2", kPatience);
  ASSERT_TRUE(got) << a.agent->stderrText();
  auto rec = nlohmann::json::parse(nlohmann::json::parse(*got)["heartbeat"]["metricas"].get<std::string>());
  EXPECT_GE(rec["tcp_conns"].get<int64_t>(), 1) << rec.dump();
  if (::geteuid() == 0) {
    // PID 1's os-release where its root can be followed (else the agent's
    // own), a link resolved inside that root.
    const std::string root = ::access("/proc/1/root/etc", X_OK) == 0 ? "/proc/1/root" : "";
    std::string path = root + "/etc/os-release";
    char link[4096];
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0) {
      std::string target(link, static_cast<size_t>(n));
      path = target.starts_with("/") ? root + target : root + "/etc/" + target;
    }
    std::string osRelease = readText(path);
    ASSERT_FALSE(osRelease.empty()) << path;
    std::smatch id;
    if (std::regex_search(osRelease, id, std::regex(R"((^|\n)ID=\"?([a-z0-9._-]+))"))) {
      EXPECT_TRUE(rec["os"].get<std::string>().starts_with(id[2].str() + " ")) << rec["os"];
    }
  }
}

TEST(SplitAgent, HelpersEndWithTheCollector) {
  Agent a("secreto-de-la-prueba");
  ASSERT_TRUE(a.agent->waitStderr("✅ Heartbeat", kPatience)) << a.agent->stderrText();
  std::vector<pid_t> helpers = childrenOf(a.agent->pid());
  ASSERT_EQ(helpers.size(), 2u);
  a.agent->terminate();
  // The helpers are the collector's children, reaped by whoever adopts
  // them; each is gone once its /proc entry is, or shows it a zombie.
  for (pid_t helper : helpers) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::string state;
    while (std::chrono::steady_clock::now() < deadline) {
      state = statusField(helper, "State");
      if (state.empty() || state.starts_with("Z")) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(state.empty() || state.starts_with("Z")) << helper << ": " << state;
  }
}

}  // namespace
}  // namespace orvek::testing
