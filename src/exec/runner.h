// Runs an external program through PATH, without a shell.
//
// The program is looked up in PATH's entries in order (an empty entry is the
// current directory); the first entry with an executable regular file of
// that name wins, and when that entry is relative the program is not run.
// A process in secure mode (started with file capabilities, AT_SECURE)
// ignores its PATH, which its invoker chose, and uses
// /usr/sbin:/usr/bin:/sbin:/bin, for the lookup and for the program.
// The arguments go as given, the name as argument zero. Of the agent's
// environment the program gets PATH and the locale variables (LANG,
// LANGUAGE and every LC_ one) only, so that nothing else it holds, a proxy
// URL with its password for instance, reaches the program; the working
// directory is inherited. Standard input, output and error are on
// the null device, and no other descriptor reaches the program, not even one
// that the agent inherited without close-on-exec. The program runs in a
// process group of its own. The call waits for the end at most the time
// limit, on the caller's clock; a program still running then is killed with
// its whole process group (SIGKILL) and reaped, so a program that hangs
// cannot stop the caller. Should the killed program not be reaped within a
// second more (a process stuck in the kernel), a detached thread reaps it
// later and the call returns.
//
// Errors: exec: "NAME": executable file not found in $PATH; exec: "NAME":
// cannot run executable found relative to current directory; exit status N;
// signal: DESCRIPTION; tiempo de espera agotado tras N s (programa
// terminado), with "ms" for a limit that is not whole seconds, and code
// kTimedOut; or the system's error for a failed start.
//
// The texts are fixed as they stand, in two languages: the lookup, exit,
// signal and set-up texts in English, the time limit's in the Spanish of
// the agent's log lines. Everything else here, comments and names, is in
// English.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"

namespace orvek::exec {

inline constexpr std::chrono::seconds kProgramTimeLimit{10};

[[nodiscard]] Result<void> runProgram(const std::string& name, const std::vector<std::string>& args,
                                      clock::Clock& clock,
                                      std::chrono::nanoseconds limit = kProgramTimeLimit);

// Opens the null device now and keeps it for every later run, for a process
// that is about to be refused opening files for writing. Safe to call more
// than once; a failure leaves the runs to open it themselves.
void holdNullDevice();

}  // namespace orvek::exec
