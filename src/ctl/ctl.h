// orvekctl, the operator's companion to the agent: it checks a
// configuration file, takes one sample, prints versions and says which view
// of the machine the agent gets, each time with the agent's own code (the
// configuration decoder, collectMetrics, the JSON writer, the statistics
// reader). It never sends anything and never changes the machine.
//
// Every command is a function that returns what it prints and its exit
// status, so that tests read the result without a process; runCtl parses
// the command line and writes the result out.
#pragma once

#include <string>
#include <vector>

#include "clock/clock.h"
#include "config/config.h"
#include "platform/stats_reader.h"

namespace orvek::ctl {

// What a command prints and how it ends.
struct Outcome {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = 0;
};

// `check [FILE]`: loads FILE (default agent.yml, as the agent does) with the
// agent's loader. Prints the effective settings (the token hidden, a
// password in the URL as "***") and every key or document the agent would
// pass over, with its line. Status 0 when the agent would run on the file
// alone and uses all of it; 1 when it would refuse it (the agent's own
// error) or would ignore part of it.
[[nodiscard]] Outcome checkConfig(const std::string& path);

// The lines of check that show the fleet settings (spread,
// honor_retry_after) with their effective values.
[[nodiscard]] std::string fleetSettings(const config::Config& c);

// `offset [FILE]`: the host's moment in each interval of FILE (default
// agent.yml), from the machine id and the host name that `reader` gives, and
// the next such moment on `clock`, in local time. Says on standard error
// when the machine id is missing and when the file leaves spread off
// (status 0 all the same); status 1 when the agent would refuse the file.
[[nodiscard]] Outcome hostOffset(const std::string& path, platform::StatsReader& reader,
                                 const clock::Clock& clock);

// `hostview`: which file systems and OS the agent describes here, PID 1's
// (the host's) or its own, and why. Status 1 when the agent would fall back
// to its own view and nothing shows that its view is PID 1's anyway.
// procRoot is "/proc" except in tests.
[[nodiscard]] Outcome hostView(const std::string& procRoot);

// `sample`: one record, collected as the agent collects it, as the indented
// JSON of the debug dump. Takes a second (the CPU sample).
[[nodiscard]] Outcome sample();

// `version`: the agent's version and those of the libraries it runs on, as
// each reports itself at run time.
[[nodiscard]] Outcome version();

// "Usage: orvekctl COMMAND ..." and the commands.
[[nodiscard]] std::string usageText();

// The whole program: args[0] is the program's name. Exit status 2 for a
// bad command line; 0 for help.
int runCtl(const std::vector<std::string>& args);

}  // namespace orvek::ctl
