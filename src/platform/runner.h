// Runs an external program through PATH, without a shell.
//
// The program is looked up in PATH's entries in order (an empty entry is the
// current directory); the first entry with an executable regular file of
// that name wins, and when that entry is relative the program is not run.
// The arguments go as given, the name as argument zero; the environment and
// working directory are inherited; standard input, output and error are on
// the null device, and no other descriptor reaches the program, not even one
// that the agent inherited without close-on-exec. The program runs in a
// process group of its own. The call waits for the end at most the time
// limit (10 s for runProgram); a program still running then is killed with
// its whole process group (SIGKILL) and reaped, so a program that hangs
// cannot stop the caller. Should the killed program not be reaped within a
// second more (a process stuck in the kernel), a detached thread reaps it
// later and the call returns.
//
// Errors: exec: "NAME": executable file not found in $PATH; exec: "NAME":
// cannot run executable found relative to current directory; exit status N;
// signal: DESCRIPTION; tiempo de espera agotado tras N s (programa
// terminado), with "ms" for a limit that is not whole seconds; or the
// system's error for a failed start.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"

namespace orvek::platform {

inline constexpr std::chrono::seconds kProgramTimeLimit{10};

[[nodiscard]] Result<void> runProgram(const std::string& name, const std::vector<std::string>& args);

// runProgram with another time limit (tests).
[[nodiscard]] Result<void> runProgramWithin(const std::string& name, const std::vector<std::string>& args,
                                            std::chrono::nanoseconds limit);

// The PATH lookup alone (exposed for tests): the path to run, or the error.
[[nodiscard]] Result<std::string> lookPath(const std::string& name, const std::string& pathEnv);

}  // namespace orvek::platform
