// The program runner against real programs on a temporary PATH: the lookup
// rules, exit statuses and signals, arguments, the null device and the
// signal dispositions the program starts with.
#include "exec/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>

#include "support/fake_clock.h"
#include "support/subprocess.h"

extern char** environ;

namespace orvek::exec {
namespace {

using namespace std::chrono_literals;

using testing::readText;
using testing::TempDir;

const std::string kNotFound = "exec: \"prog\": executable file not found in $PATH";
const std::string kRelative = "exec: \"prog\": cannot run executable found relative to current directory";

// When this binary is started under the name "probe", it records its
// arguments, standard streams and environment in probe.out of its working
// directory (which shows that the directory was inherited) and exits at
// once.
const bool kProbeMode = [] {
  const std::string cmdline = readText("/proc/self/cmdline");
  if (cmdline.compare(0, 6, std::string("probe\0", 6)) != 0) return false;
  auto lines = [](const std::string& nulSeparated) {
    std::string out;
    size_t start = 0;
    while (start < nulSeparated.size()) {
      size_t end = nulSeparated.find('\0', start);
      if (end == std::string::npos) end = nulSeparated.size();
      out += "[" + nulSeparated.substr(start, end - start) + "]\n";
      start = end + 1;
    }
    return out;
  };
  std::string report = lines(cmdline);
  for (int fd = 0; fd <= 2; ++fd) {
    char link[PATH_MAX] = {};
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    report += "fd" + std::to_string(fd) + "=" + std::string(link, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
  }
  report += "env:\n" + lines(readText("/proc/self/environ"));
  std::ofstream("probe.out") << report;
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
  // folders (for the tools the scripts use). These programs end at once:
  // the real clock's 10 s limit is only a bound against a hang.
  Result<void> runWithPath(const std::string& path, const std::string& name,
                           const std::vector<std::string>& args = {}) {
    const std::string full = path + ":/usr/bin:/bin";
    ::setenv("PATH", full.c_str(), 1);
    return runProgram(name, args, clock::systemClock());
  }

  TempDir dir_;

 private:
  std::string oldCwd_, oldPath_;
};

// Each candidate writes where it lies, so the table shows which one ran.
TEST_F(RunnerTest, LookPathRules) {
  const std::string ran = abs("ran");
  auto candidate = [&](const std::string& rel, const std::string& folder) {
    script(rel, "echo " + folder + " > '" + ran + "'");
  };
  candidate("a1/prog", "a1");
  candidate("a2/prog", "a2");
  dir_.write("noexec/prog", "#!/bin/sh\n", false);
  ASSERT_EQ(::mkdir(abs("dirnamed").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(abs("dirnamed/prog").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(abs("dirnamed/prog").c_str(), 0755), 0);
  candidate("rel/prog", "rel");
  ASSERT_EQ(::mkdir(abs("relempty").c_str(), 0755), 0);
  candidate("prog", "cwd");  // in the current directory

  const struct {
    const char* name;
    std::string path;
    std::string want;  // the folder that ran, or the error text
    bool ok;
  } cases[] = {
      {"single absolute entry", abs("a1"), "a1", true},
      {"first entry wins", abs("a1") + ":" + abs("a2"), "a1", true},
      {"missing folder skipped", abs("none") + ":" + abs("a2"), "a2", true},
      {"file without execute permission skipped", abs("noexec") + ":" + abs("a2"), "a2", true},
      {"directory of that name skipped", abs("dirnamed") + ":" + abs("a2"), "a2", true},
      {"relative entry without the program skipped", "relempty:" + abs("a2"), "a2", true},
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
  auto runFrom = [&](const std::string& path, const std::string& name) {
    ::unlink(ran.c_str());
    ::setenv("PATH", path.c_str(), 1);
    return runProgram(name, {}, clock::systemClock());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = runFrom(c.path, "prog");
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(readText(ran), c.want + "\n");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.want);
      EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "a refused candidate ran";
    }
  }
  // A name with a slash is a path: PATH is not consulted.
  ASSERT_TRUE(runFrom(abs("a1"), "./prog").has_value());
  EXPECT_EQ(readText(ran), "cwd\n");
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

// Of the environment the program gets PATH and the locale variables only:
// no proxy URL with its password, no token, nothing else.
TEST_F(RunnerTest, ArgumentsEnvironmentAndNullStreams) {
  // The probe is this test binary under another name (see kProbeMode).
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  ASSERT_EQ(::mkdir(abs("bin").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(self, abs("bin/probe").c_str()), 0);

  const std::vector<std::pair<std::string, std::string>> vars = {
      {"LANG", "es_ES.UTF-8"},
      {"LANGUAGE", "es:en"},
      {"LC_ALL", "C.UTF-8"},
      {"LC_TIME", "en_GB.UTF-8"},
      {"HTTPS_PROXY", "http://user:s3cret@proxy.invalid:3128"},
      {"ORVEK_TOKEN", "tok"},
      {"HOME", "/root"},
      {"LCX", "not a locale variable"},
      {"XLC_ALL", "nor this"},
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  auto r = runWithPath(abs("bin"), "probe", {"-n", "19", "two words", "$HOME;|*", ""});
  for (const auto& [name, old] : saved) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const std::string report = readText(abs("probe.out"));
  const std::string head =
      "[probe]\n[-n]\n[19]\n[two words]\n[$HOME;|*]\n[]\n"
      "fd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\nenv:\n";
  ASSERT_EQ(report.substr(0, head.size()), head);
  std::vector<std::string> env;
  std::istringstream lines(report.substr(head.size()));
  for (std::string line; std::getline(lines, line);) env.push_back(line);
  std::sort(env.begin(), env.end());
  // Locale variables the test binary inherited come along too.
  std::vector<std::string> want = {"[LANG=es_ES.UTF-8]", "[LANGUAGE=es:en]", "[LC_ALL=C.UTF-8]",
                                   "[LC_TIME=en_GB.UTF-8]", "[PATH=" + abs("bin") + ":/usr/bin:/bin]"};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var = *e;
    if (var.starts_with("LC_") && !var.starts_with("LC_ALL=") && !var.starts_with("LC_TIME="))
      want.push_back("[" + var + "]");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(env, want);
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

// A program that never ends is killed at the time limit, on the caller's
// clock, with the children it started, and reaped; the call comes back with
// the cause. The clock moves only once the program runs, so the limit is
// what passes.
TEST_F(RunnerTest, ProgramThatHangsIsKilledAtTheTimeLimit) {
  testing::FakeClock clock;
  const std::string pidFile = abs("child.pid");
  script("bin/hang",
         "sleep 1000 & echo $! > '" + pidFile + ".tmp'; mv '" + pidFile + ".tmp' '" + pidFile + "'; wait");
  ::setenv("PATH", (abs("bin") + ":/usr/bin:/bin").c_str(), 1);
  auto hang = std::async(std::launch::async, [&] { return runProgram("hang", {}, clock, 300ms); });
  for (int i = 0; i < 60'000 && ::access(pidFile.c_str(), F_OK) != 0; ++i) ::usleep(1'000);
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(299ms);
  ASSERT_TRUE(clock.awaitWaiters(1)) << "gave up before the limit";
  clock.advance(1ms);
  ASSERT_TRUE(testing::doneWithoutTime(hang));
  auto r = hang.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "tiempo de espera agotado tras 300 ms (programa terminado)");
  EXPECT_TRUE(r.error().isTimedOut());
  // Reaped: no child of this process is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The script's own child went with it; the bound only turns a hang into
  // a failure.
  const pid_t sleeper = std::stoi(readText(pidFile));
  bool gone = false;
  for (int i = 0; i < 60'000 && !(gone = goneOrZombie(sleeper)); ++i) ::usleep(1'000);
  EXPECT_TRUE(gone) << "sleep " << sleeper << " outlived the time limit";

  // A program that leaves its own process group (here for the test's) is
  // killed all the same.
  const std::string leftFile = abs("left");
  script("bin/leaver",
         "exec perl -MPOSIX -e 'setpgid(0, $ARGV[0]) or exit 9; open(F, \">\", $ARGV[1]); "
         "close(F); sleep 1000' " +
             std::to_string(::getpgrp()) + " '" + leftFile + "'");
  auto left = std::async(std::launch::async, [&] { return runProgram("leaver", {}, clock, 10s); });
  for (int i = 0; i < 60'000 && ::access(leftFile.c_str(), F_OK) != 0; ++i) ::usleep(1'000);
  ASSERT_EQ(::access(leftFile.c_str(), F_OK), 0) << "the program did not leave its group";
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(10s);
  ASSERT_TRUE(testing::doneWithoutTime(left));
  EXPECT_EQ(left.get().error().message, "tiempo de espera agotado tras 10 s (programa terminado)");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the program outlived the time limit";
  EXPECT_EQ(errno, ECHILD);

  // A program that ends in time is unaffected by the limit, and needs no
  // time to pass.
  script("bin/quick", "exit 4");
  auto quick = std::async(std::launch::async, [&] { return runProgram("quick", {}, clock, 5s); });
  ASSERT_TRUE(testing::doneWithoutTime(quick));
  EXPECT_EQ(quick.get().error().message, "exit status 4");
}

// A process started with a file capability by an ordinary user (secure
// mode) looks programs up in the system's folders, never in the PATH its
// invoker set, and hands them that PATH: this test's program is copied with
// a file capability and run as an ordinary user, with PATH on a folder
// whose "true" would leave a mark.
TEST(RunnerSecureMode, InvokersPathIsNotUsed) {
  if (const char* dir = std::getenv("ORVEK_SECURE_DIR"); dir != nullptr) {
    // The copy. Where the file capability gave no secure mode (an emulator
    // that runs the program through an interpreter), there is nothing to
    // try.
    if (::getauxval(AT_SECURE) == 0) GTEST_SKIP() << "started without secure mode";
    const std::string folder = dir;
    ::setenv("PATH", folder.c_str(), 1);
    auto ran = runProgram("true", {}, clock::systemClock());
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_NE(::access((folder + "/ran").c_str(), F_OK), 0) << "the invoker's true ran";
    auto shown = runProgram("sh", {"-c", "echo \"$PATH\" > '" + folder + "/path'"}, clock::systemClock());
    ASSERT_TRUE(shown.has_value()) << shown.error().message;
    EXPECT_EQ(readText(folder + "/path"), "/usr/sbin:/usr/bin:/sbin:/bin\n");
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set file capabilities";
  if (::access("/usr/sbin/setcap", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "no setcap or setpriv";
  }
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  dir.write("true", "#!/bin/sh\n: > '" + dir.file("ran") + "'\n", true);
  const std::string copy = dir.file("runner-copy");
  // Copied from the program's path: an emulator reads out /proc/self/exe's
  // link, but the file behind it is its own.
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), copy);
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  testing::Subprocess setcap({"/usr/sbin/setcap", "cap_sys_nice=ep", copy});
  ASSERT_EQ(setcap.wait(testing::kPatience), 0) << setcap.stderrText();

  const std::string user = std::to_string(2147300000 + ::getpid() % 50000);
  testing::Subprocess run({"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--",
                           copy, "--gtest_filter=RunnerSecureMode.InvokersPathIsNotUsed"},
                          {"ORVEK_SECURE_DIR=" + dir.path()});
  ASSERT_EQ(run.wait(testing::kPatience), 0) << run.stderrText();
  bool passed = false, secure = true;
  for (const auto& l : run.stdoutLines()) {
    passed = passed || l.find("[  PASSED  ] 1 test") != std::string::npos;
    secure = secure && l.find("started without secure mode") == std::string::npos;
  }
  if (!secure) GTEST_SKIP() << "the copy with a file capability ran without secure mode";
  EXPECT_TRUE(passed) << "the copy did not run the test";
  EXPECT_NE(::access(dir.file("ran").c_str(), F_OK), 0) << "the invoker's true ran";
}

}  // namespace
}  // namespace orvek::exec
