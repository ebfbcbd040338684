// Every attack of the probe (attack_probe.cpp) against a root process, tried
// with the exact credentials of each of the agent's processes started by
// hand with the unit's capabilities: an ordinary user holding
// CAP_DAC_READ_SEARCH, CAP_SYS_PTRACE and CAP_SYS_NICE as ambient
// capabilities, then the confinement of each process, by the agent's own
// code. Unconfined, the attacks succeed (which shows that each one is
// real); confined, every one is refused but renice where renice runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/loopback_listener.h"
#include "support/subprocess.h"

namespace orvek::testing {
namespace {

struct Victim {
  std::string pid, address, fd;
};

std::map<std::string, std::string> tryAs(const std::string& role, const Victim& v, int port, int apiPort,
                                         std::vector<std::string>& shown) {
  // A user no account names and no process runs as.
  const std::string user = std::to_string(2147400000 + ::getpid() % 50000);
  Subprocess probe({"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
                    "--inh-caps=+dac_read_search,+sys_ptrace,+sys_nice",
                    "--ambient-caps=+dac_read_search,+sys_ptrace,+sys_nice", ORVEK_ATTACK_PROBE_BIN, "try",
                    role, v.pid, v.address, v.fd, std::to_string(port), std::to_string(apiPort),
                    "/usr/bin/renice"});
  EXPECT_TRUE(probe.wait(kPatience)) << role;
  std::map<std::string, std::string> rows;
  for (const auto& line : probe.stdoutLines()) {
    shown.push_back(role + " | " + line);
    size_t colon = line.find(": ");
    if (colon != std::string::npos && !line.starts_with("role "))
      rows[line.substr(0, colon)] = line.substr(colon + 2);
  }
  EXPECT_FALSE(rows.empty()) << role << ": " << probe.stderrText();
  return rows;
}

TEST(AttackByHand, EveryAttackIsRefusedToEachProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "the victim is a root process and the probe another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  TempDir dir;  // root's, mode 0700: the victim's file is root-only
  Subprocess victim({ORVEK_ATTACK_PROBE_BIN, "victim", dir.path()});
  auto said = victim.waitStdout("victim ", kPatience);
  ASSERT_TRUE(said) << victim.stderrText();
  Victim v;
  std::istringstream(said->substr(7)) >> v.pid >> v.address >> v.fd;
  // A port that is not the API's, with someone listening.
  LoopbackListener other("attack test", "127.0.0.1", [](int fd, size_t) { ::close(fd); });
  const int apiPort = other.port() == 65535 ? 65534 : other.port() + 1;

  std::vector<std::string> shown;
  auto before = tryAs("none", v, other.port(), apiPort, shown);
  // Each attack is real: unconfined, with the unit's capabilities, these work.
  for (const char* attack : {"process_vm_writev", "pidfd_getfd", "ptrace", "read environ", "read memory",
                             "read shadow", "create in /tmp", "tcp connect", "setpriority", "exec renice"}) {
    EXPECT_TRUE(before[attack].starts_with("done")) << attack << ": " << before[attack];
  }
  for (const std::string role : {"collector", "collector-renice", "prober", "sender"}) {
    auto rows = tryAs(role, v, other.port(), apiPort, shown);
    for (const auto& [attack, got] : before) {
      SCOPED_TRACE(role + " " + attack);
      // renice is the collector's to run when renice is on, and with it
      // the capability renice gets.
      const bool allowed = role == "collector-renice" && (attack == "exec renice" || attack == "setpriority");
      if (allowed) continue;
      ASSERT_TRUE(rows.count(attack)) << "not tried";
      EXPECT_TRUE(rows[attack].starts_with("refused")) << rows[attack];
    }
  }
  std::string table;
  for (const auto& line : shown) table += line + "\n";
  std::cout << table;
  RecordProperty("table", table);
}

}  // namespace
}  // namespace orvek::testing
