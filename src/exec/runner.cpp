// The program runner: PATH lookup, posix_spawn with the standard streams on
// the null device, every other descriptor closed, every signal back at its
// default action, a process group of its own and a small environment, and a
// wait with a time limit on the caller's clock. A thread of its own reaps
// the program and wakes the wait; where no thread can be started, the wait
// watches the program through a pidfd (or polls where the kernel has none).
#include "exec/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/fd.h"
#include "exec/end_signals.h"

extern char** environ;

namespace orvek::exec {

namespace {

constexpr const char* kNullDevice = "/dev/null";

std::unexpected<Error> execError(const std::string& name, std::string_view what) {
  std::string text = "exec: \"";
  text += name;
  text += "\": ";
  text += what;
  return fail(std::move(text));
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// A process started with file capabilities (or set-user-ID) runs in secure
// mode: its invoker chose the environment, and a program looked up in the
// invoker's PATH would run with what the agent hands on (CAP_SYS_NICE to
// renice). Such a process looks programs up in the system's folders only,
// and gives them that PATH.
constexpr const char* kSecurePath = "/usr/sbin:/usr/bin:/sbin:/bin";

bool secureMode() { return ::getauxval(AT_SECURE) != 0; }

// The PATH that programs are looked up in, and run with.
std::string searchPath() {
  if (secureMode()) return kSecurePath;
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "";
}

// What the program gets of the agent's environment: PATH and the locale
// variables, each at its first occurrence, in the environment's order (in
// secure mode the system's PATH, first).
std::vector<std::string> programEnvironment() {
  std::vector<std::string> kept;
  std::unordered_set<std::string_view> names;
  if (secureMode()) {
    kept.emplace_back(std::string("PATH=") + kSecurePath);
    names.insert("PATH");
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view var(*entry);
    const size_t eq = var.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = var.substr(0, eq);
    const bool wanted = name == "PATH" || name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_");
    if (wanted && names.insert(name).second) kept.emplace_back(var);
  }
  return kept;
}

// The classic Unix descriptions, in lower case, so that the texts do not
// depend on the C library's wording or locale.
std::string signalDescription(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT:
      return "stack fault";
#endif
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
#ifdef SIGPWR
    case SIGPWR:
      return "power failure";
#endif
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(sig);
  }
}

// How long a program killed at its time limit may take to be reaped before
// the call gives it to a thread of its own.
constexpr std::chrono::seconds kReapGrace{1};

// "10 s" for whole seconds, "300 ms" otherwise.
std::string limitText(std::chrono::nanoseconds limit) {
  using namespace std::chrono;
  if (limit % seconds(1) == nanoseconds(0))
    return std::to_string(duration_cast<seconds>(limit).count()) + " s";
  return std::to_string(duration_cast<milliseconds>(limit).count()) + " ms";
}

// Waits for `pid` to end (with WNOHANG: looks whether it has), takes it off
// the record of running programs while it is still a zombie, so that the
// end signals never kill its PID once free, then reaps it. The PID, 0 while
// it still runs, or -1 with errno.
pid_t reap(pid_t pid, int& status, int flags = 0) {
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags)) < 0 &&
         errno == EINTR) {
  }
  if (rc < 0) return -1;
  if (info.si_pid == 0) return 0;
  forgetProgram(pid);
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return got;
}

void reapBlocking(pid_t pid) {
  int status = 0;
  (void)reap(pid, status);
}

// The end of a child, as the thread that reaps it tells it. Shared with
// that thread, which may outlive the call when the child is stuck.
struct ChildEnd {
  std::mutex mutex;
  std::condition_variable ended;
  bool reaped = false;
  int status = 0;  // the wait status once reaped
  int error = 0;   // the errno of a wait that failed
};

// Starts the thread that reaps `pid` and records its end in the result;
// null when no thread can be started.
std::shared_ptr<ChildEnd> reapOnThread(pid_t pid) {
  auto end = std::make_shared<ChildEnd>();
  try {
    std::thread([pid, end] {
      int status = 0;
      const pid_t got = reap(pid, status);
      const int error = got == pid ? 0 : errno;
      std::lock_guard lock(end->mutex);
      end->reaped = true;
      end->status = status;
      end->error = error;
      end->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return end;
}

// The child's wait status once its thread has reaped it, or nullopt while it
// still runs at `deadline` on the clock.
Result<std::optional<int>> awaitEnd(ChildEnd& end, clock::Clock& clock,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::string& context) {
  std::unique_lock lock(end.mutex);
  if (!clock.waitUntil(lock, end.ended, deadline, [&] { return end.reaped; })) return std::optional<int>();
  if (end.error != 0) return std::unexpected(posixError(context, end.error));
  return std::optional<int>(end.status);
}

// Without a thread to reap it: reaps the child if it ends before `deadline`
// on the clock, giving its wait status, or nullopt while it still runs at
// the deadline. A signal that interrupts the wait does not end it. The
// child's pidfd wakes the wait the moment it ends; on a kernel without
// pidfds the wait polls, every 1 ms at first and at most every 50 ms. Real
// time passes in the poll, so this path suits the system clock only.
Result<std::optional<int>> waitWithin(pid_t pid, clock::Clock& clock,
                                      std::chrono::steady_clock::time_point deadline,
                                      const std::string& context) {
  using namespace std::chrono;
  const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto pollDelay = milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t got = reap(pid, status, WNOHANG);
    if (got == pid) return std::optional<int>(status);
    if (got < 0) return std::unexpected(posixError(context, errno));
    const auto now = clock.steadyNow();
    if (now >= deadline) return std::optional<int>();
    auto left = duration_cast<milliseconds>(deadline - now) + milliseconds(1);
    if (pidfd.get() >= 0) {
      struct pollfd p = {pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    } else {
      clock.sleepFor(std::min<milliseconds>(pollDelay, left));
      pollDelay = std::min<milliseconds>(pollDelay * 2, milliseconds(50));
    }
  }
}

// The null device held open by holdNullDevice(), or -1.
std::atomic<int> heldNullFd{-1};

// Owns the descriptor and the spawn attributes for the length of one run.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attrReady_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actionsReady_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attrReady_) ::posix_spawnattr_destroy(&attr_);
    if (nullFd_ >= 0) ::close(nullFd_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  Result<void> prepare() {
    if (!actionsReady_ || !attrReady_) return fail("posix_spawn: cannot set up the child");
    int held = heldNullFd.load();
    nullFd_ = held >= 0 ? ::fcntl(held, F_DUPFD_CLOEXEC, 0) : ::open(kNullDevice, O_RDWR | O_CLOEXEC);
    if (nullFd_ < 0) return std::unexpected(posixError(std::string("open ") + kNullDevice, errno));
    // Keep the descriptor clear of 0, 1 and 2 so that each dup2 below really
    // copies it (and drops close-on-exec) even when the agent started with a
    // standard stream closed.
    if (nullFd_ <= STDERR_FILENO) {
      int high = ::fcntl(nullFd_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (high < 0) return std::unexpected(posixError(std::string("open ") + kNullDevice, errno));
      ::close(nullFd_);
      nullFd_ = high;
    }
    for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, nullFd_, target); rc != 0) {
        return std::unexpected(posixError("posix_spawn", rc));
      }
    }
    // The agent opens its own files close-on-exec, but what it inherited
    // from its parent may not be: close everything above the three streams
    // (the null device's own descriptor included, once copied).
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1); rc != 0) {
      return std::unexpected(posixError("posix_spawn", rc));
    }
    // The agent ignores some signals (SIGPIPE among them); an ignored
    // disposition and a blocked mask would otherwise pass to the program.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    // A group of its own, so that a program that hangs is killed together
    // with whatever it started.
    ::posix_spawnattr_setpgroup(&attr_, 0);
    ::posix_spawnattr_setflags(&attr_,
                               POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    return {};
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actionsReady_ = false;
  bool attrReady_ = false;
  int nullFd_ = -1;
};

// The PATH lookup: the path to run, or the error.
Result<std::string> lookPath(const std::string& name, const std::string& pathEnv) {
  // A name with a slash is a path already: it is run as given.
  if (name.find('/') != std::string::npos) return name;

  // PATH splits on ":"; an empty entry (leading, trailing or "::") is the
  // current directory. An empty PATH has no entries at all.
  std::vector<std::string_view> entries;
  if (!pathEnv.empty()) {
    std::string_view rest = pathEnv;
    for (;;) {
      size_t colon = rest.find(':');
      entries.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (std::string_view entry : entries) {
    std::string dir = entry.empty() ? std::string(".") : std::string(entry);
    if (!isExecutableFile(dir + "/" + name)) continue;
    // The first match decides: a relative one is refused, not skipped.
    if (dir.front() != '/')
      return execError(name, "cannot run executable found relative to current directory");
    return dir + "/" + name;
  }
  return execError(name, "executable file not found in $PATH");
}

}  // namespace

void holdNullDevice() {
  if (heldNullFd.load() >= 0) return;
  int fd = ::open(kNullDevice, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  int expected = -1;
  if (!heldNullFd.compare_exchange_strong(expected, fd)) ::close(fd);
}

Result<void> runProgram(const std::string& name, const std::vector<std::string>& args, clock::Clock& clock,
                        std::chrono::nanoseconds limit) {
  // The limit counts from before the start, so that a program that is
  // running has its deadline already set.
  const auto deadline = clock.steadyNow() + limit;
  auto path = lookPath(name, searchPath());
  if (!path) return std::unexpected(path.error());

  SpawnSetup setup;
  if (auto ready = setup.prepare(); !ready) return ready;

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env = programEnvironment();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& var : env) envp.push_back(var.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  {
    // Recorded before an end signal can be taken on this thread, so that
    // the end of the agent kills it too.
    ProgramRecord record;
    if (int rc = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
        rc != 0) {
      return std::unexpected(posixError("exec " + *path, rc));
    }
    record.started(pid);
  }

  const std::string context = "wait " + *path;
  const std::shared_ptr<ChildEnd> end = reapOnThread(pid);
  auto waitUntil = [&](std::chrono::steady_clock::time_point until) {
    return end ? awaitEnd(*end, clock, until, context) : waitWithin(pid, clock, until, context);
  };
  auto status = waitUntil(deadline);
  if (!status) return std::unexpected(status.error());
  if (!*status) {
    // Still running at the limit: end the program and all it started, then
    // reap it. The program itself is also killed by its PID, since it may
    // have left the group it was started in.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    auto reaped = waitUntil(clock.steadyNow() + kReapGrace);
    if (!end && reaped && !*reaped) {
      // Stuck in the kernel: reap it later, on a thread of its own (the
      // thread that reaps it already does, where there is one). Without a
      // thread to spare it stays a zombie; nothing is thrown at the caller.
      try {
        std::thread([pid] { reapBlocking(pid); }).detach();
      } catch (const std::system_error&) {
      }
    }
    return fail("tiempo de espera agotado tras " + limitText(limit) + " (programa terminado)",
                ErrorCode::kTimedOut);
  }
  if (WIFEXITED(**status)) {
    if (WEXITSTATUS(**status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(**status)));
  }
  if (WIFSIGNALED(**status)) return fail("signal: " + signalDescription(WTERMSIG(**status)));
  return fail("wait " + *path + ": unexpected status " + std::to_string(**status));
}

}  // namespace orvek::exec
