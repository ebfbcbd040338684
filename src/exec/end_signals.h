// The process's end on SIGTERM and SIGINT, and the record of the programs
// the runner has started, which that end takes along.
//
// installEndSignals() makes both signals end the process at once wherever it
// runs, with the status that a death by that signal reports (143, 130):
// first every recorded program is killed with its process group, then the
// process dies by the signal itself, or, as PID 1 of a PID namespace (where
// the kernel drops a signal that no handler takes), exits with 128 + the
// signal. Nothing else is done on the way out.
//
// Threads: the record may be used from any thread; the handler reads it
// with atomic loads only, and waits for a start under way to be recorded.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace orvek::exec {

void installEndSignals();

// One start of a program, from before the start until the program is
// reaped: the end signals are held back on this thread until the PID is
// recorded, so that no program is started without being recorded.
class ProgramRecord {
 public:
  ProgramRecord();
  ~ProgramRecord();
  ProgramRecord(const ProgramRecord&) = delete;
  ProgramRecord& operator=(const ProgramRecord&) = delete;

  // The program runs as `pid` (or did not start: 0), in a group of its own.
  void started(pid_t pid);

 private:
  bool counted_ = false;
  bool held_ = false;
  sigset_t old_{};
};

// Drops `pid` from the record: called once the program has ended and just
// before it is reaped, so that its PID, free again, is never killed.
void forgetProgram(pid_t pid);

}  // namespace orvek::exec
