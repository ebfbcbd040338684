// The Linux reader's process operations against a fixture proc tree whose
// processes have hostile names, cut short names and unreadable files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/linux_reader.h"
#include "support/subprocess.h"

namespace orvek::platform::linux_reader {
namespace {

const std::string kRoot = std::string(ORVEK_FIXTURES) + "/procs-hostile";

ProcessHandle handle(int32_t pid) {
  ProcessHandle h;
  h.pid = pid;
  return h;
}

TEST(LinuxProcesses, ListsNumericEntriesInAscendingNumericOrder) {
  LinuxReader reader(kRoot, "/nonexistent-etc");
  auto list = reader.processes();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  std::vector<int32_t> pids;
  for (const auto& h : *list) pids.push_back(h.pid);
  // "0", "-5", "12abc", "self", "net" and the out-of-range 2147483648 are not processes.
  EXPECT_EQ(pids,
            (std::vector<int32_t>{1, 2, 10, 100, 200, 300, 301, 302, 303, 304, 305, 306, 400, 2147483647}));
}

TEST(LinuxProcesses, MissingRootFailsTheListing) {
  LinuxReader reader(kRoot + "/no-such-dir", "/nonexistent-etc");
  EXPECT_FALSE(reader.processes().has_value());
}

TEST(LinuxProcesses, Names) {
  LinuxReader reader(kRoot, "/nonexistent-etc");
  const struct {
    const char* name;
    int32_t pid;
    std::string want;
  } cases[] = {
      {"plain", 1, "init"},
      {"blanks", 2, "a b c"},
      {"parentheses", 10, ") R 1 2 ("},
      {"line break inside", 100, "line\nbreak"},
      {"14 characters: command line not read", 200, "fourteen-chars"},
      {"15 characters: first argument's last element", 300, "fifteen-chars-x-long"},
      {"16 characters, relative first argument", 301, "sixteen-chars-xyz"},
      {"empty command line: short name", 304, "kworker/0:1-evt"},
      {"command line without NUL", 305, "worker: busy (x)"},
      {"empty first argument: short name", 306, "empty-first-arg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessHandle h = handle(c.pid);
    auto name = reader.processName(h);
    ASSERT_TRUE(name.has_value()) << name.error().message;
    EXPECT_EQ(*name, c.want);
  }
}

TEST(LinuxProcesses, NameFailsWhenTheCommandLineOfACutNameCannotBeRead) {
  LinuxReader reader(kRoot, "/nonexistent-etc");
  // 302: cmdline is a directory; 303: a dangling link; 400: the process is gone.
  for (int32_t pid : {302, 303, 400}) {
    SCOPED_TRACE(pid);
    ProcessHandle h = handle(pid);
    EXPECT_FALSE(reader.processName(h).has_value());
  }
}

TEST(LinuxProcesses, ResidentBytesAreStatmPagesTimesPageSize) {
  LinuxReader reader(kRoot, "/nonexistent-etc");
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  ProcessHandle init = handle(1), hostile = handle(10);
  EXPECT_EQ(reader.processResidentBytes(init), 1024 * page);
  EXPECT_EQ(reader.processResidentBytes(hostile), 3 * page);
  // 300: one field only; 301 and 400: no statm.
  for (int32_t pid : {300, 301, 400}) {
    SCOPED_TRACE(pid);
    ProcessHandle h = handle(pid);
    EXPECT_FALSE(reader.processResidentBytes(h).has_value());
  }
}

TEST(LinuxProcesses, CpuPercentOverTheProcessLife) {
  if (::sysconf(_SC_CLK_TCK) != 100) GTEST_SKIP() << "fixture ticks assume 100 per second";
  LinuxReader reader(kRoot, "/nonexistent-etc");
  // The fixture's uptime is 70 s.
  const struct {
    const char* name;
    int32_t pid;
    double want;
  } cases[] = {
      {"90 s over 60 s", 1, 150.0},
      {"2.5 s over the first 10 s", 2, 25.0},
      {"fields after a hostile name", 10, 10.0},
      {"started at the query", 100, 0.0},
      {"started after the query", 200, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessHandle h = handle(c.pid);
    auto cpu = reader.processCpuPercent(h);
    ASSERT_TRUE(cpu.has_value()) << cpu.error().message;
    EXPECT_DOUBLE_EQ(*cpu, c.want);
  }
  // 301: stat cut short; 302: a word for utime; 303: no stat.
  for (int32_t pid : {301, 302, 303}) {
    SCOPED_TRACE(pid);
    ProcessHandle h = handle(pid);
    EXPECT_FALSE(reader.processCpuPercent(h).has_value());
  }
}

TEST(LinuxProcesses, CpuPercentFailsWithoutUptime) {
  LinuxReader reader(kRoot + "/1", "/nonexistent-etc");  // a root with no uptime file
  ProcessHandle h = handle(1);
  EXPECT_FALSE(reader.processCpuPercent(h).has_value());
}

// The same operations on the real /proc, for this very process.
TEST(LinuxProcesses, ReadsThisProcessFromTheRealProcRoot) {
  LinuxReader reader;
  auto list = reader.processes();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ProcessHandle self = handle(static_cast<int32_t>(::getpid()));
  bool listed = false;
  for (const auto& h : *list) listed = listed || h.pid == self.pid;
  EXPECT_TRUE(listed);

  auto name = reader.processName(self);
  ASSERT_TRUE(name.has_value()) << name.error().message;
  EXPECT_EQ(*name, "platform_tests");
  auto rss = reader.processResidentBytes(self);
  ASSERT_TRUE(rss.has_value()) << rss.error().message;
  EXPECT_GT(*rss, 0u);
  auto cpu = reader.processCpuPercent(self);
  ASSERT_TRUE(cpu.has_value()) << cpu.error().message;
  EXPECT_GE(*cpu, 0.0);
}

// A real process picks its own argv[0], up to the 128 KiB the kernel takes
// for one argument; its comm of 15 bytes makes the reader look at it.
TEST(LinuxProcesses, NameOfAHugeChosenArgumentZeroIsCut) {
  testing::TempDir dir;
  const std::string exe = dir.file("long-named-sleeper");  // comm: "long-named-slee"
  ASSERT_EQ(::symlink("/bin/sleep", exe.c_str()), 0);
  const std::string huge(128 * 1024 - 1, 'x');
  const struct {
    const char* name;
    std::string argv0;
    std::string want;
  } cases[] = {
      {"128 KiB without a slash", huge, std::string(255, 'x')},
      {"128 KiB of folders before a short name", "/" + std::string(128 * 1024 - 20, 'd') + "/real-name",
       "real-name"},
      {"line breaks kept, the log escapes them", "a\nb", "a\nb"},
  };
  LinuxReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char* argv[] = {const_cast<char*>(c.argv0.c_str()), const_cast<char*>("30"), nullptr};
      ::execv(exe.c_str(), argv);
      ::_exit(127);
    }
    // Wait until the child runs the program (its comm changes at exec); the
    // bound is generous, since a loaded machine may start it late.
    ProcessHandle h = handle(static_cast<int32_t>(pid));
    Result<std::string> name = fail("not started");
    for (int i = 0; i < 6'000; ++i) {
      name = reader.processName(h);
      if (name && *name != "platform_tests") break;
      ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(name.has_value()) << name.error().message;
    EXPECT_EQ(name->size(), c.want.size());
    EXPECT_EQ(*name, c.want);
  }
}

}  // namespace
}  // namespace orvek::platform::linux_reader
