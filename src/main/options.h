// The command line: -config, -api-url and -token, each with a text value,
// written with one or two hyphens, "=value" or the value as the next
// argument. Parsing stops at the first non-option, at "-" and after "--".
#pragma once

#include <string>
#include <vector>

namespace orvek::agent {

struct Options {
  std::string configPath = "agent.yml";
  std::string apiURL;
  std::string token;
};

struct ParseOutcome {
  enum class Kind { Run, Help, Error } kind = Kind::Run;
  Options options;
  // For Help and Error: what goes to standard error (the error line, if any,
  // then the usage text).
  std::string message;
  int exitStatus = 0;  // 0 for Help, 2 for Error
};

// args[0] is the program's name as it was started.
[[nodiscard]] ParseOutcome parseOptions(const std::vector<std::string>& args);

// "Usage of NAME:" and the three options with their help texts.
[[nodiscard]] std::string usageText(const std::string& programName);

}  // namespace orvek::agent
