// Runs an external program through PATH, without a shell.
//
// The program is looked up in PATH's entries in order (an empty entry is the
// current directory); the first entry with an executable regular file of
// that name wins, and when that entry is relative the program is not run.
// The arguments go as given, the name as argument zero; the environment and
// working directory are inherited; standard input, output and error are on
// the null device. The call waits for the end without time limit.
//
// Errors: exec: "NAME": executable file not found in $PATH; exec: "NAME":
// cannot run executable found relative to current directory; exit status N;
// signal: DESCRIPTION; or the system's error for a failed start.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace orvek::platform {

[[nodiscard]] Result<void> runProgram(const std::string& name, const std::vector<std::string>& args);

// The PATH lookup alone (exposed for tests): the path to run, or the error.
[[nodiscard]] Result<std::string> lookPath(const std::string& name, const std::string& pathEnv);

}  // namespace orvek::platform
