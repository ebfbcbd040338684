// The handler of the end signals and the table of running programs that it
// reads. The table is a fixed array of atomic PIDs, so that the handler
// needs no lock and no allocation; a start counts itself in `starting`
// while its PID is not yet in the table, and the handler waits (a bounded
// spin) for that count to drop before it walks the table.
#include "exec/end_signals.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace orvek::exec {

namespace {

// More programs than this at once are not recorded (the runner runs one at
// a time; only programs stuck in the kernel pile up).
std::array<std::atomic<pid_t>, 32> gPrograms{};
std::atomic<int> gStarting{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void onEndSignal(int sig) {
  // A start on another thread holds the end signals back only on its own
  // thread: give it the moment it needs to record its PID.
  for (long spin = 0; spin < 100'000'000 && gStarting.load() > 0; ++spin) {
  }
  for (auto& slot : gPrograms) {
    const pid_t pid = slot.load();
    if (pid <= 0) continue;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // The kernel drops a signal that PID 1 of a namespace does not handle,
  // even one it sends itself.
  if (::getpid() == 1) ::_exit(128 + sig);
  // The handler was reset to the default action when it was entered, and
  // the signal is not held back (SA_RESETHAND, SA_NODEFER): this ends the
  // process as the default action would have.
  ::raise(sig);
  ::_exit(128 + sig);
}

sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void installEndSignals() {
  struct sigaction sa {};
  sa.sa_handler = onEndSignal;
  // Nothing held back while it runs, so that the signal raised again at its
  // end is taken at once.
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

ProgramRecord::ProgramRecord() {
  const sigset_t set = endSignals();
  held_ = ::pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
  gStarting.fetch_add(1);
  counted_ = true;
}

ProgramRecord::~ProgramRecord() { started(0); }

void ProgramRecord::started(pid_t pid) {
  if (pid > 0) {
    for (auto& slot : gPrograms) {
      pid_t empty = 0;
      if (slot.compare_exchange_strong(empty, pid)) break;
    }
  }
  if (counted_) gStarting.fetch_sub(1);
  counted_ = false;
  if (held_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  held_ = false;
}

void forgetProgram(pid_t pid) {
  if (pid <= 0) return;
  for (auto& slot : gPrograms) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

}  // namespace orvek::exec
