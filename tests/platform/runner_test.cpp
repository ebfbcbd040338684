// The program runner against real programs on a temporary PATH: the lookup
// rules, exit statuses and signals, arguments, the null device and the
// signal dispositions the program starts with.
#include "platform/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/subprocess.h"

namespace orvek::platform {
namespace {

using testing::TempDir;

const std::string kNotFound = "exec: \"prog\": executable file not found in $PATH";
const std::string kRelative = "exec: \"prog\": cannot run executable found relative to current directory";

std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// When this binary is started as the probe program (the environment names
// an output file, which also shows that the environment was inherited), it
// records its arguments and standard streams there and exits at once.
constexpr const char* kProbeOutVar = "ORVEK_RUNNER_PROBE_OUT";

const bool kProbeMode = [] {
  const char* out = std::getenv(kProbeOutVar);
  if (out == nullptr) return false;
  std::string report;
  const std::string cmdline = readText("/proc/self/cmdline");
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    report += "[" + cmdline.substr(start, end - start) + "]\n";
    start = end + 1;
  }
  for (int fd = 0; fd <= 2; ++fd) {
    char link[PATH_MAX] = {};
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    report += "fd" + std::to_string(fd) + "=" + std::string(link, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
  }
  std::ofstream(out) << report;
  std::_Exit(0);
}();

// Runs each test inside a fresh folder, the current directory for relative
// PATH entries, with PATH and the working directory restored afterwards.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    EXPECT_EQ(::chdir(oldCwd_.c_str()), 0);
  }

  void script(const std::string& rel, const std::string& body) const {
    dir_.write(rel, "#!/bin/sh\n" + body + "\n", true);
  }
  std::string abs(const std::string& rel) const { return dir_.file(rel); }
  // Runs `name` with PATH set to the given entries, then the system's
  // folders (for the tools the scripts use).
  Result<void> runWithPath(const std::string& path, const std::string& name,
                           const std::vector<std::string>& args = {}) {
    const std::string full = path + ":/usr/bin:/bin";
    ::setenv("PATH", full.c_str(), 1);
    return runProgram(name, args);
  }

  TempDir dir_;

 private:
  std::string oldCwd_, oldPath_;
};

TEST_F(RunnerTest, LookPathRules) {
  script("a1/prog", "exit 0");
  script("a2/prog", "exit 0");
  dir_.write("noexec/prog", "#!/bin/sh\n", false);
  ASSERT_EQ(::mkdir(abs("dirnamed").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(abs("dirnamed/prog").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(abs("dirnamed/prog").c_str(), 0755), 0);
  script("rel/prog", "exit 0");
  ASSERT_EQ(::mkdir(abs("relempty").c_str(), 0755), 0);
  script("prog", "exit 0");  // in the current directory

  const struct {
    const char* name;
    std::string path;
    std::string want;  // a path, or the error text
    bool ok;
  } cases[] = {
      {"single absolute entry", abs("a1"), abs("a1/prog"), true},
      {"first entry wins", abs("a1") + ":" + abs("a2"), abs("a1/prog"), true},
      {"missing folder skipped", abs("none") + ":" + abs("a2"), abs("a2/prog"), true},
      {"file without execute permission skipped", abs("noexec") + ":" + abs("a2"), abs("a2/prog"), true},
      {"directory of that name skipped", abs("dirnamed") + ":" + abs("a2"), abs("a2/prog"), true},
      {"relative entry without the program skipped", "relempty:" + abs("a2"), abs("a2/prog"), true},
      {"relative entry ahead of the right one", "rel:" + abs("a1"), kRelative, false},
      {"dot entry", ".:" + abs("a1"), kRelative, false},
      {"leading empty entry is the current directory", ":" + abs("a1"), kRelative, false},
      {"empty entry in the middle", abs("none") + "::" + abs("a1"), kRelative, false},
      {"trailing empty entry", abs("none") + ":", kRelative, false},
      {"only a directory of that name", abs("dirnamed"), kNotFound, false},
      {"only a file without execute permission", abs("noexec"), kNotFound, false},
      {"nowhere", abs("none") + ":" + abs("relempty"), kNotFound, false},
      {"empty PATH has no entries", "", kNotFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lookPath("prog", c.path);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message, c.want);
    }
  }
  // A name with a slash is a path: PATH is not consulted.
  EXPECT_EQ(lookPath("./prog", abs("a1")), "./prog");
}

TEST_F(RunnerTest, ExitStatusesAndSignals) {
  script("bin/ok", "exit 0");
  script("bin/fails", "exit 1");
  script("bin/fails42", "exit 42");
  script("bin/killed", "kill -KILL $$");
  script("bin/terminated", "kill -TERM $$");
  dir_.write("bin/garbage",
             "\x7f"
             "ELF-not-really\n",
             true);
  const struct {
    const char* name;
    std::string error;  // empty for success
  } cases[] = {
      {"ok", ""},
      {"fails", "exit status 1"},
      {"fails42", "exit status 42"},
      {"killed", "signal: killed"},
      {"terminated", "signal: terminated"},
      {"garbage", "exec " + abs("bin/garbage") + ": Exec format error"},
      {"missing", "exec: \"missing\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runWithPath(abs("bin"), c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST_F(RunnerTest, RelativeMatchIsNotRun) {
  const std::string marker = abs("ran");
  script("rel/prog", "touch '" + marker + "'");
  script("bin/prog", "touch '" + marker + "'");
  auto r = runWithPath("rel:" + abs("bin"), "prog");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kRelative);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(RunnerTest, ArgumentsEnvironmentAndNullStreams) {
  // The probe is this test binary under another name (see kProbeMode).
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  ASSERT_EQ(::mkdir(abs("bin").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(self, abs("bin/probe").c_str()), 0);

  const std::string out = abs("probe.out");
  ::setenv(kProbeOutVar, out.c_str(), 1);
  auto r = runWithPath(abs("bin"), "probe", {"-n", "19", "two words", "$HOME;|*", ""});
  ::unsetenv(kProbeOutVar);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(readText(out),
            "[probe]\n[-n]\n[19]\n[two words]\n[$HOME;|*]\n[]\n"
            "fd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n");
}

// The agent ignores SIGPIPE; the program must start with the default action,
// or a shell could not even be killed by it.
TEST_F(RunnerTest, ProgramStartsWithDefaultSignalActions) {
  script("bin/pipe", "kill -PIPE $$; exit 0");
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  auto r = runWithPath(abs("bin"), "pipe");
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "signal: broken pipe");
}

volatile sig_atomic_t gUsr1Count = 0;
void countUsr1(int) { gUsr1Count = gUsr1Count + 1; }

// A signal that interrupts the wait (a handler without SA_RESTART) does not
// end it: the runner still reports the program's own exit.
TEST_F(RunnerTest, WaitSurvivesInterruptions) {
  script("bin/poke", "kill -USR1 $PPID; sleep 0.2; kill -USR1 $PPID; exit 3");
  struct sigaction count {
  }, old{};
  count.sa_handler = countUsr1;
  sigemptyset(&count.sa_mask);
  count.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &count, &old), 0);
  gUsr1Count = 0;
  auto r = runWithPath(abs("bin"), "poke");
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(gUsr1Count, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "exit status 3");
}

// The agent may itself have inherited descriptors from whatever started it
// (opened without close-on-exec): none of them reaches the program.
TEST_F(RunnerTest, ProgramInheritsNoDescriptorAboveTwo) {
  script("bin/fds", "for fd in 7 100; do [ -e /proc/$$/fd/$fd ] && exit $fd; done; exit 0");
  const int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(nul, 0);
  ASSERT_EQ(::dup2(nul, 7), 7);  // dup2 leaves close-on-exec off
  ASSERT_EQ(::dup2(nul, 100), 100);
  ::close(nul);
  auto r = runWithPath(abs("bin"), "fds");
  ::close(7);
  ::close(100);
  EXPECT_TRUE(r.has_value()) << r.error().message;
}

bool goneOrZombie(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0;
}

// A program that never ends is killed at the time limit, with the children
// it started, and reaped; the call comes back with the cause.
TEST_F(RunnerTest, ProgramThatHangsIsKilledAtTheTimeLimit) {
  const std::string pidFile = abs("child.pid");
  script("bin/hang", "sleep 1000 & echo $! > '" + pidFile + "'; wait");
  ::setenv("PATH", (abs("bin") + ":/usr/bin:/bin").c_str(), 1);
  const auto started = std::chrono::steady_clock::now();
  auto r = runProgramWithin("hang", {}, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "tiempo de espera agotado tras 300 ms (programa terminado)");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(3));
  // Reaped: no child of this process is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The script's own child went with it.
  const pid_t sleeper = std::stoi(readText(pidFile));
  bool gone = false;
  for (int i = 0; i < 200 && !(gone = goneOrZombie(sleeper)); ++i) ::usleep(10'000);
  EXPECT_TRUE(gone) << "sleep " << sleeper << " outlived the time limit";
  // A program that leaves its own process group (here for the test's) is
  // killed all the same.
  script("bin/leaver",
         "exec perl -MPOSIX -e 'setpgid(0, $ARGV[0]) or exit 9; sleep 1000' " + std::to_string(::getpgrp()));
  auto left = runProgramWithin("leaver", {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error().message, "tiempo de espera agotado tras 300 ms (programa terminado)");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the program outlived the time limit";
  EXPECT_EQ(errno, ECHILD);
  // A program that ends in time is unaffected by the limit.
  script("bin/quick", "exit 4");
  EXPECT_EQ(runProgramWithin("quick", {}, std::chrono::seconds(5)).error().message, "exit status 4");
}

}  // namespace
}  // namespace orvek::platform
