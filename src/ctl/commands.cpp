// orvekctl sample and version, and the command line.
#include <gnu/libc-version.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "config/config.h"
#include "ctl/ctl.h"
#include "http/libraries.h"
#include "logging/log_text.h"
#include "metrics/collect.h"
#include "metrics/json.h"
#include "platform/system_reader.h"
#include "privsep/confine.h"

#ifndef ORVEK_VERSION
#error "ORVEK_VERSION is set by the build (the project's version)"
#endif

namespace orvek::ctl {

// Collection comes first and conversion second; if the record cannot be written as JSON, standard
// output stays empty and the status is 1.
Outcome sample() {
  Outcome o;
  auto reader = platform::makeSystemReader();
  metrics::Metricas m = metrics::collectMetrics(*reader, clock::systemClock());
  auto text = metrics::toJsonIndented(m);
  if (!text) {
    o.err = "orvekctl: " + text.error().message + "\n";
    o.status = 1;
    return o;
  }
  o.out = *text + "\n";
  return o;
}

namespace {

// "name version": a library that names itself "name/version" is split at
// the slash; one that is not there is left out.
void addLibrary(std::string& out, std::string_view name, std::string_view reported) {
  // With name "a", a report of "b/1.2" adds the line "b 1.2" and a report of "1.2" adds "a 1.2".
  if (reported.empty()) return;
  std::string_view v(reported);
  if (const size_t slash = v.find('/'); slash != std::string_view::npos) {
    // The name has to be taken before remove_prefix drops it from the view. Only the first slash
    // splits, so a later one stays in the version.
    name = v.substr(0, slash);
    v.remove_prefix(slash + 1);
  }
  out += name;
  out += ' ';
  out += v;
  out += '\n';
}

}  // namespace

Outcome version() {
  Outcome o;
  // ORVEK_VERSION must be a string literal, as it is joined to its neighbours at compile time.
  o.out = "orvek-agent " ORVEK_VERSION "\n";
  for (const http::LinkedLibrary& library : http::linkedLibraries()) {
    addLibrary(o.out, library.name, library.reported);
  }
  addLibrary(o.out, "libyaml", config::yamlLibraryVersion());
  addLibrary(o.out, "glibc", gnu_get_libc_version());
  return o;
}

// Goes to standard output for help and to standard error after a bad command line.
std::string usageText() {
  return "Usage: orvekctl COMMAND\n"
         "  check [FILE]  decode FILE (default agent.yml) as the agent does; print the settings,\n"
         "                the agent's error, and every key the agent would ignore\n"
         "  sample        collect one record as the agent does and print it as indented JSON\n"
         "  version       print the agent's version and those of the libraries it runs on\n"
         "  hostview      say whose file systems and OS the agent describes here, and why\n"
         "  offset [FILE] print this host's moment in each interval of FILE (default agent.yml),\n"
         "                where its cycles start when spread is on\n";
}

// Each branch only fills the Outcome, and the writing is done once at the end. A new command needs
// its branch here, its name in the list behind `known` and its line in usageText().
int runCtl(const std::vector<std::string>& args) {
  Outcome o;
  const std::string command = args.size() > 1 ? args[1] : "";
  // The sizes are unsigned, so without the test a bare "orvekctl" would compute 1 - 2 and wrap to
  // a huge count.
  const size_t extra = args.size() > 2 ? args.size() - 2 : 0;
  if (command == "-h" || command == "--help" || command == "help") {
    o.out = usageText();
  } else if (command == "check" && extra <= 1) {
    // The file is the invoker's to name: no capability of the program reads it.
    (void)privsep::keepCapabilities(0, 0, 0);
    o = checkConfig(extra == 1 ? args[2] : "agent.yml");
  } else if (command == "sample" && extra == 0) {
    o = sample();
  } else if (command == "version" && extra == 0) {
    o = version();
  } else if (command == "hostview" && extra == 0) {
    o = hostView("/proc");
  } else if (command == "offset" && extra <= 1) {
    auto reader = platform::makeSystemReader();
    o = hostOffset(extra == 1 ? args[2] : "agent.yml", *reader, clock::systemClock());
  } else {
    // A known name gets here only when its branch above refused the argument count: "sample x" has
    // extra = 1 and is told of too many arguments, while "smaple" is an unknown command.
    const bool known = command == "check" || command == "sample" || command == "version" ||
                       command == "hostview" || command == "offset";
    // Only the unknown name goes through logText, because it is arbitrary input; a known one
    // equals one of the literals above.
    o.err = (command.empty() ? std::string("orvekctl: no command")
             : known         ? "orvekctl: too many arguments for " + command
                             : "orvekctl: unknown command \"" + logging::logText(command) + "\"") +
            "\n" + usageText();
    o.status = 2;
  }
  // Standard output is written and flushed before standard error, so that where both reach the
  // same terminal the settings of check come before its findings. Writing by size keeps any zero
  // byte in the text.
  std::fwrite(o.out.data(), 1, o.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(o.err.data(), 1, o.err.size(), stderr);
  std::fflush(stderr);
  return o.status;
}

}  // namespace orvek::ctl
