/*
 * Runs a child program with its stdout and stderr captured through pipes, and gives tests scratch
 * directories, file reading and a user ID that nobody holds. No thread reads the pipes in the
 * background: output moves when waitLine or wait calls pump, which splits it into lines per
 * stream. The constructor spawns the child, waitStdout and waitStderr search those lines, and wait
 * reaps the child and stores its status. The destructor ends a child that still runs and then
 * closes the read ends.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace orvek::testing {

// argv must not be empty. argv[0] is used as a path, with no search through PATH. A failed spawn
// throws.
Subprocess::Subprocess(std::vector<std::string> argv, std::vector<std::string> env, std::string cwd) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original descriptors out of the child, which holds just the copies
  // that dup2 puts at 1 and 2. An extra open write end would keep the read ends from reaching end
  // of file.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  // Keyed by variable name with the whole "NAME=value" as the value, so an entry of `env` replaces
  // the inherited one: "A=1" inherited and "A=2" passed leaves "A=2".
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = kv;
  }
  for (auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : vars) envStrings.push_back(v);
  // These pointers refer into envStrings and argv, so neither may change before the spawn.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default dispositions whatever the test ignores.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  // Without the empty mask the child would inherit signals blocked in the calling thread, and a
  // blocked SIGTERM would not end it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  out_.fd = outPipe[0];
  err_.fd = errPipe[0];
  // posix_spawn returns its error number, so the message is built from rc and not from errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
  }
}

Subprocess::~Subprocess() {
  // Must come before the closes, because wait still drains the pipes.
  terminate();
  if (out_.fd >= 0) ::close(out_.fd);
  if (err_.fd >= 0) ::close(err_.fd);
}

void Subprocess::terminate() {
  // Once the child is reaped its pid may belong to another process, so it must not be signalled.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  // Tests whether a status is present, so an exit code of 0 counts as ended.
  if (!wait(std::chrono::milliseconds(3000))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(3000));
  }
}

// Does one poll over the streams still open and at most one read from each, so callers loop.
void Subprocess::pump(int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  Stream* streams[2];
  for (Stream* s : {&out_, &err_}) {
    if (!s->eof) {
      fds[n] = {s->fd, POLLIN, 0};
      streams[n++] = s;
    }
  }
  if (n == 0) {
    // With both streams ended there is nothing to poll; the sleep keeps a caller's loop from
    // spinning.
    if (timeoutMs > 0) ::usleep(static_cast<useconds_t>(std::min(timeoutMs, 50)) * 1000);
    return;
  }
  if (::poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return;
  for (int i = 0; i < n; ++i) {
    // A hangup can come without POLLIN, and the read is what turns it into end of file.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[8192];
    ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    Stream& s = *streams[i];
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      s.eof = true;
      // A last line without a line break still becomes a line.
      if (!s.partial.empty()) s.lines.push_back(std::move(s.partial)), s.partial.clear();
      continue;
    }
    s.partial.append(buf, static_cast<size_t>(r));
    size_t nl;
    // "ab\ncd\ne" yields the lines "ab" and "cd" and leaves "e" for the next read.
    while ((nl = s.partial.find('\n')) != std::string::npos) {
      s.lines.push_back(s.partial.substr(0, nl));
      s.partial.erase(0, nl + 1);
    }
  }
}

// `scanned` lasts between calls: lines passed over and the match itself are not searched again, so
// waits must follow the order of the output. Lines already buffered are searched even with a zero
// timeout.
std::optional<std::string> Subprocess::waitLine(Stream& s, const std::string& needle,
                                                std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; s.scanned < s.lines.size(); ++s.scanned) {
      if (s.lines[s.scanned].find(needle) != std::string::npos) return s.lines[s.scanned++];
    }
    if (s.eof) return std::nullopt;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Pumps both streams, so a child writing to the other one does not block on a full pipe.
    pump(static_cast<int>(std::min<int64_t>(left.count(), 100)));
  }
}

std::optional<std::string> Subprocess::waitStdout(const std::string& needle,
                                                  std::chrono::milliseconds timeout) {
  return waitLine(out_, needle, timeout);
}
std::optional<std::string> Subprocess::waitStderr(const std::string& needle,
                                                  std::chrono::milliseconds timeout) {
  return waitLine(err_, needle, timeout);
}

// Gives nullopt on timeout and the stored status on later calls, since a child can be reaped just
// once. After the reaping it reads both pipes to their end, which comes when every holder of a
// write end has closed it.
std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code is kept as it is and a signal is negated: exit 3 gives 3, SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      // Drain what is left in the pipes.
      while (!out_.eof || !err_.eof) pump(200);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(20);
  }
}

std::string Subprocess::stderrText() const {
  std::string all;
  // Includes lines that waitStderr has already passed.
  for (auto& l : err_.lines) all += l + "\n";
  return all + err_.partial;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvek-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal is not thrown from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content, bool executable) const {
  std::string p = file(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  {
    // The block closes the stream before the return; Linux refuses to execute a file that is still
    // open for writing.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), executable ? 0755 : 0644);
}

std::string readText(const std::string& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty too.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};  // a /proc file of a process that ended while it was read
  }
}

namespace {

// The IDs of the third field of a passwd or group file.
void addIds(const std::string& path, std::set<unsigned long>& ids) {
  std::istringstream in(readText(path));
  for (std::string line; std::getline(in, line);) {
    const size_t name = line.find(':');
    // A missing first colon carries npos on, so a line with fewer than two colons is skipped.
    const size_t password = name == std::string::npos ? name : line.find(':', name + 1);
    if (password == std::string::npos) continue;
    // strtoul stops at the next colon: "web:x:33:33:" gives 33.
    ids.insert(std::strtoul(line.c_str() + password + 1, nullptr, 10));
  }
}

// Whether a process runs with `id` as any of its user IDs.
bool someProcessRunsAs(unsigned long id) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream status(readText(entry.path().string() + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("Uid:")) continue;
      // The line lists the real, effective, saved and filesystem user IDs.
      std::istringstream ids(line.substr(4));
      for (unsigned long uid; ids >> uid;) {
        if (uid == id) return true;
      }
      break;
    }
  }
  return false;
}

}  // namespace

// The result is free at the moment of the check; nothing reserves it.
uid_t unusedUserId() {
  std::set<unsigned long> taken;
  addIds("/etc/passwd", taken);
  addIds("/etc/group", taken);
  std::mt19937_64 gen(std::random_device{}());
  std::uniform_int_distribution<uid_t> pick(1'000'000'000u, 2'000'000'000u);
  for (;;) {
    const uid_t id = pick(gen);
    // The set is asked first, so /proc is walked just for an ID that neither file lists.
    if (!taken.contains(id) && !someProcessRunsAs(id)) return id;
  }
}

}  // namespace orvek::testing
