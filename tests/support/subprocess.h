// Runs a real program for a test: its standard output and error are read
// through pipes, lines can be awaited with a deadline, and the process is
// ended by its PID when the object goes (SIGTERM, then SIGKILL).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvek::testing {

// How long a test waits for a real process (the agent, the receiver, a busy
// child) to show what it must: those run in real time on a machine that may
// be loaded or pinned to two cores, so the bound is generous. It only turns
// a hang into a failure; a passing run waits for the event, not the bound.
inline constexpr std::chrono::seconds kPatience{60};

class Subprocess {
 public:
  // argv[0] is the program path. `env` entries "NAME=value" are added to (or
  // replace in) the test's own environment; `cwd` empty keeps the current one.
  Subprocess(std::vector<std::string> argv, std::vector<std::string> env = {}, std::string cwd = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for a line on stdout (or stderr) that contains `needle`; returns
  // it, or nullopt when the deadline passes or the stream ends. Lines before
  // it stay readable through lines().
  std::optional<std::string> waitStdout(const std::string& needle, std::chrono::milliseconds timeout);
  std::optional<std::string> waitStderr(const std::string& needle, std::chrono::milliseconds timeout);

  // Waits for the process to exit; its exit status, -signal, or nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void terminate();

  // Everything read so far.
  const std::vector<std::string>& stdoutLines() const { return out_.lines; }
  const std::vector<std::string>& stderrLines() const { return err_.lines; }
  std::string stderrText() const;

 private:
  struct Stream {
    int fd = -1;
    std::string partial;
    std::vector<std::string> lines;
    size_t scanned = 0;
    bool eof = false;
  };
  std::optional<std::string> waitLine(Stream& s, const std::string& needle,
                                      std::chrono::milliseconds timeout);
  void pump(int timeoutMs);

  pid_t pid_ = -1;
  std::optional<int> status_;
  Stream out_, err_;
};

// A whole file's bytes; empty when it cannot be read.
std::string readText(const std::string& path);

// A user ID picked at random from a high range that no account or group of
// /etc/passwd and /etc/group has and no process runs as, for a test that
// runs a program as a user of its own (as root, through setpriv): two runs
// of the suite at once never share it. The files are read directly, never
// through the name service, which a static test program cannot load.
uid_t unusedUserId();

// A fresh temporary folder, removed with its contents at destruction.

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file (mode 0644, or 0755 when executable).
  void write(const std::string& name, const std::string& content, bool executable = false) const;

 private:
  std::string path_;
};

}  // namespace orvek::testing
