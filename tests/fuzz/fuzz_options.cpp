// The command-line parser over any argument vector: the input is split at
// NUL bytes into arguments (the first is the program's name).
//
// Properties: every outcome is one of the three kinds with its own exit
// status and message; a run's options, written back as "-name=value",
// parse to the same options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "main/options.h"

using orvek::agent::parseOptions;
using orvek::agent::ParseOutcome;
using orvek::agent::usageText;

namespace {

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (;;) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }

  const ParseOutcome out = parseOptions(args);
  const std::string usage = usageText(args[0]);
  switch (out.kind) {
    case ParseOutcome::Kind::Run: {
      FUZZ_CHECK(out.exitStatus == 0 && out.message.empty(), "a run has status 0 and no message");
      const std::vector<std::string> again = {args[0], "-config=" + out.options.configPath,
                                              "--api-url=" + out.options.apiURL,
                                              "-token=" + out.options.token};
      const ParseOutcome back = parseOptions(again);
      FUZZ_CHECK(back.kind == ParseOutcome::Kind::Run, "written-back options parse");
      FUZZ_CHECK(back.options.configPath == out.options.configPath &&
                     back.options.apiURL == out.options.apiURL && back.options.token == out.options.token,
                 "written-back options keep their values");
      break;
    }
    case ParseOutcome::Kind::Help:
      FUZZ_CHECK(out.exitStatus == 0, "help exits with 0");
      FUZZ_CHECK(out.message == usage, "help writes the usage text only");
      break;
    case ParseOutcome::Kind::Error: {
      FUZZ_CHECK(out.exitStatus == 2, "an error exits with 2");
      FUZZ_CHECK(out.message.size() > usage.size() && out.message.ends_with("\n" + usage),
                 "an error line comes before the usage text");
      const std::string_view line(out.message.data(), out.message.size() - usage.size() - 1);
      FUZZ_CHECK(startsWithAny(line, {"flag provided but not defined: -", "flag needs an argument: -",
                                      "bad flag syntax: "}),
                 "an error line has a known form", orvek::fuzz::shown(line));
      break;
    }
  }
  return 0;
}
