// The built agent keeps its memory, and with it the token, out of core files
// and away from other processes of its user, wherever it runs: started with
// the largest core limit this test may give it, it must show a core limit of
// 0 and not be dumpable, still read its own /proc entries, and leave no core
// holding the token when a crash signal ends it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/subprocess.h"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;

// Raises this process's core limit as far as it may go for the agents it
// starts, and puts the old one back at the end.
class LargestCoreLimit {
 public:
  LargestCoreLimit() {
    ::getrlimit(RLIMIT_CORE, &old_);
    rlimit raised = old_;
    raised.rlim_cur = raised.rlim_max;
    if (::geteuid() == 0) raised = {RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &raised);
  }
  ~LargestCoreLimit() { ::setrlimit(RLIMIT_CORE, &old_); }

 private:
  rlimit old_{};
};

TEST(AgentEndToEnd, NoCoreAndNotDumpable) {
  // As root the agent is started as an ordinary user (nobody), once with no
  // capabilities and once with the unit's: non-dumpable makes the kernel
  // give the agent's /proc files to root, which the agent must still read,
  // and only for a user other than root does that ownership show.
  struct Case {
    const char* name;
    const char* caps;  // setpriv's list, "" for none; nullptr: run as the test's user
    int signal;
  };
  std::vector<Case> cases;
  if (::geteuid() == 0) {
    cases = {{"an ordinary user", "", SIGSEGV},
             {"an ordinary user with the unit's capabilities", ",+dac_read_search,+sys_ptrace,+sys_nice",
              SIGABRT}};
  } else {
    cases = {{"the test's user", nullptr, SIGSEGV}};
  }
  LargestCoreLimit coreLimit;
  const std::string token = "core-dump-token-" + std::to_string(::getpid());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The agent's working folder, where a core file named by a relative
    // core_pattern would land.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    // An unreachable server: the record of each cycle is logged (debug).
    dir.write("agent.yml", "api_url: http://127.0.0.1:9\ntoken: " + token + "\ninterval: 1\ndebug: true\n");
    std::vector<std::string> argv;
    if (c.caps) {
      const std::string caps = c.caps;
      // A user that nothing else on the machine runs as.
      const std::string user = std::to_string(unusedUserId());
      argv = {"/usr/bin/setpriv",
              "--reuid=" + user,
              "--regid=" + user,
              "--clear-groups",
              "--inh-caps=-all" + caps,
              "--ambient-caps=-all" + caps,
              "--"};
    }
    argv.insert(argv.end(), {ORVEK_AGENT_BIN, "-config", dir.file("agent.yml")});
    // Under the sanitizers, their own handler would catch the signal and
    // end the agent with a status instead.
    Subprocess agent(argv, {"ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0"}, dir.path());
    ASSERT_TRUE(agent.waitStderr("orvek-agent iniciado", kPatience)) << agent.stderrText();
    // The record: file systems (from the agent's own or PID 1's mount
    // table) and processes, read while not dumpable.
    ASSERT_TRUE(agent.waitStderr("\"top_procs\"", kPatience)) << agent.stderrText();
    ASSERT_TRUE(agent.waitStderr("Error enviando heartbeat", kPatience)) << agent.stderrText();
    std::string record;
    bool in = false;
    for (const std::string& line : agent.stderrLines()) {
      if (line.ends_with("{")) in = true;
      if (in) record += line + "\n";
      if (in && line == "}") break;
    }
    auto rec = nlohmann::json::parse(record.substr(record.find('{')), nullptr, false);
    ASSERT_TRUE(rec.is_object()) << agent.stderrText();
    EXPECT_FALSE(rec["discos"].empty()) << record;
    EXPECT_FALSE(rec["top_procs"].empty()) << record;

    const std::string proc = "/proc/" + std::to_string(agent.pid());
    std::string limits = readText(proc + "/limits");
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;
    struct stat st {};
    ASSERT_EQ(::stat((proc + "/status").c_str(), &st), 0);
    if (c.caps || ::geteuid() != 0) EXPECT_EQ(st.st_uid, 0u) << "the agent is dumpable";

    ASSERT_EQ(::kill(agent.pid(), c.signal), 0);
    EXPECT_EQ(agent.wait(kPatience), -c.signal);
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename() == "agent.yml") continue;
      EXPECT_EQ(readText(e.path()).find(token), std::string::npos) << "the token is in " << e.path();
      EXPECT_FALSE(e.path().filename().string().starts_with("core")) << e.path();
    }
  }
}

}  // namespace
}  // namespace orvek::testing
