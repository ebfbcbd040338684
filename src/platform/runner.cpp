// The program runner: PATH lookup, posix_spawn with the standard streams on
// the null device and every signal back at its default action, and a wait
// without time limit.
#include "platform/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace orvek::platform {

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
    nullFd_ = ::open(kNullDevice, O_RDWR | O_CLOEXEC);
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
    // The agent ignores some signals (SIGPIPE among them); an ignored
    // disposition and a blocked mask would otherwise pass to the program.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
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

}  // namespace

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

Result<void> runProgram(const std::string& name, const std::vector<std::string>& args) {
  const char* pathEnv = std::getenv("PATH");
  auto path = lookPath(name, pathEnv != nullptr ? pathEnv : "");
  if (!path) return std::unexpected(path.error());

  SpawnSetup setup;
  if (auto ready = setup.prepare(); !ready) return ready;

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), environ);
      rc != 0) {
    return std::unexpected(posixError("exec " + *path, rc));
  }

  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, 0);
    if (got == pid) break;
    if (got < 0 && errno == EINTR) continue;
    return std::unexpected(posixError("wait " + *path, errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return fail("signal: " + signalDescription(WTERMSIG(status)));
  return fail("wait " + *path + ": unexpected status " + std::to_string(status));
}

}  // namespace orvek::platform
