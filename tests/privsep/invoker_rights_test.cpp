// Programs that carry file capabilities, as the image's do, read what their
// invoker names with the invoker's rights: copies of orvekctl and the agent
// with CAP_DAC_READ_SEARCH and CAP_SYS_PTRACE, run by an ordinary user,
// cannot read a root-only configuration, neither directly nor through a
// root process's /proc/PID/root, and the agent posts nothing from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace orvek::testing {
namespace {

TEST(InvokerRights, ProgramsWithFileCapabilitiesReadNoRootOnlyFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set file capabilities";
  if (::access("/usr/sbin/setcap", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "no setcap or setpriv";
  }
  std::optional<Subprocess> rx;
  rx.emplace(std::vector<std::string>{ORVEK_RECEIVER_BIN, "--port", "0", "--jsonl"});
  auto listening = rx->waitStderr("listening ", kPatience);
  ASSERT_TRUE(listening);
  const std::string port = listening->substr(listening->find(' ') + 1);

  TempDir bin;
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  for (const char* program : {ORVEK_CTL_BIN, ORVEK_AGENT_BIN}) {
    const std::string copy = bin.file(std::filesystem::path(program).filename());
    std::filesystem::copy_file(program, copy);
    Subprocess setcap({"/usr/sbin/setcap", "cap_dac_read_search,cap_sys_ptrace=ep", copy});
    ASSERT_EQ(setcap.wait(kPatience), 0) << setcap.stderrText();
  }
  // Root's folder (mode 0700) and a root-only file in it.
  TempDir secret;
  secret.write("agent.yml",
               "api_url: http://127.0.0.1:" + port + "\ntoken: root-only-token-4711\ninterval: 1\n");
  ASSERT_EQ(::chmod(secret.file("agent.yml").c_str(), 0600), 0);

  const std::string user = std::to_string(2147300000 + ::getpid() % 50000);
  const std::vector<std::string> asUser{"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user,
                                        "--clear-groups", "--"};
  for (const std::string& path : {secret.file("agent.yml"), "/proc/" + std::to_string(::getpid()) + "/root" +
                                                                secret.file("agent.yml")}) {
    SCOPED_TRACE(path);
    std::vector<std::string> check = asUser;
    check.insert(check.end(), {bin.file("orvekctl"), "check", path});
    Subprocess ctl(check);
    EXPECT_EQ(ctl.wait(kPatience), 1);
    EXPECT_NE(ctl.stderrText().find("Permission denied"), std::string::npos) << ctl.stderrText();
    EXPECT_EQ(ctl.stderrText().find("root-only-token"), std::string::npos);
    for (const auto& l : ctl.stdoutLines()) EXPECT_EQ(l.find("root-only-token"), std::string::npos) << l;

    std::vector<std::string> run = asUser;
    run.insert(run.end(), {bin.file("orvek-agent"), "-config", path, "-api-url", "http://127.0.0.1:" + port});
    Subprocess agent(run);
    EXPECT_EQ(agent.wait(kPatience), 1);
    EXPECT_NE(agent.stderrText().find("Permission denied"), std::string::npos) << agent.stderrText();
  }
  EXPECT_FALSE(rx->waitStdout("root-only-token", std::chrono::seconds(1))) << "the file's token was posted";
}

}  // namespace
}  // namespace orvek::testing
