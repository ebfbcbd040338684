/*
 * Checks the text and the outcome of the agent's command line parsing by calling usageText and
 * parseOptions directly, without starting the agent. One expected usage text serves both tests: it
 * is compared with usageText itself and then with the messages that parseOptions returns for help
 * and for errors. The command lines stand in a table, and the kind of outcome a row expects
 * decides which fields of the result are compared.
 */
#include "main/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvek::agent {
namespace {

// Compared byte for byte, tabs and final newline included. The program name in the first line must
// stay equal to the first argument that CommandLines passes, or its Help and Error rows fail.
const std::string kUsage =
    "Usage of ./orvek-agent:\n"
    "  -api-url string\n"
    "    \tURL del API (sobreescribe config)\n"
    "  -config string\n"
    "    \truta al archivo de configuración (default \"agent.yml\")\n"
    "  -token string\n"
    "    \ttoken del servidor (sobreescribe config)\n";

TEST(Options, UsageTextUsesTheProgramNameAsStarted) {
  EXPECT_EQ(usageText("./orvek-agent"), kUsage);
  // 31 is the length of the expected first line: 9 for "Usage of ", 20 for the path, then the
  // colon and the newline. The path is kept whole, not cut to its last part.
  EXPECT_EQ(usageText("/usr/bin/orvek-agent").substr(0, 31), "Usage of /usr/bin/orvek-agent:\n");
}

TEST(Options, CommandLines) {
  using Kind = ParseOutcome::Kind;
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program's name
    Kind kind;
    // In the order configPath, apiURL, token. A row without -config expects "agent.yml", while
    // "-config=" expects an empty path: a value given as empty replaces the default. Help and
    // Error rows leave this {}, as their options are not compared.
    Options want;           // for Run
    // Undefined options and missing values are named with one hyphen and no value, so
    // "--bogus=1=2" is reported as "-bogus"; bad syntax repeats the argument whole, as in
    // "---token=t".
    std::string errorLine;  // for Error: the line ahead of the usage text
  } cases[] = {
      {"no options", {}, Kind::Run, {"agent.yml", "", ""}, ""},
      {"equals form",
       {"-config=/etc/a.yml", "-api-url=http://x", "-token=t"},
       Kind::Run,
       {"/etc/a.yml", "http://x", "t"},
       ""},
      {"next-argument form",
       {"-config", "c.yml", "-api-url", "http://x", "-token", "t"},
       Kind::Run,
       {"c.yml", "http://x", "t"},
       ""},
      {"two hyphens are the same", {"--api-url=X", "--token", "T"}, Kind::Run, {"agent.yml", "X", "T"}, ""},
      {"value may begin with a hyphen", {"-token", "-secret"}, Kind::Run, {"agent.yml", "", "-secret"}, ""},
      {"-h as a value is a value", {"-token", "-h"}, Kind::Run, {"agent.yml", "", "-h"}, ""},
      {"-- as a value is a value",
       {"-token", "--", "-api-url", "u"},
       Kind::Run,
       {"agent.yml", "u", "--"},
       ""},
      {"last value wins", {"-token=a", "--token", "b", "-token=c"}, Kind::Run, {"agent.yml", "", "c"}, ""},
      {"empty after equals", {"-token=", "-config="}, Kind::Run, {"", "", ""}, ""},
      {"equals inside the value",
       {"-api-url=http://h/?a=b=c"},
       Kind::Run,
       {"agent.yml", "http://h/?a=b=c", ""},
       ""},
      {"stops at a word", {"run", "-token", "t"}, Kind::Run, {"agent.yml", "", ""}, ""},
      {"stops at a word after options",
       {"-token", "t", "x", "-bogus"},
       Kind::Run,
       {"agent.yml", "", "t"},
       ""},
      {"stops at a lone hyphen", {"-", "-token=t"}, Kind::Run, {"agent.yml", "", ""}, ""},
      {"stops at -- and drops it", {"-api-url=u", "--", "-token=t"}, Kind::Run, {"agent.yml", "u", ""}, ""},
      {"stops at an empty argument", {"", "-token=t"}, Kind::Run, {"agent.yml", "", ""}, ""},
      {"-h", {"-h"}, Kind::Help, {}, ""},
      {"--help", {"--help"}, Kind::Help, {}, ""},
      {"-help with a value", {"-help=1"}, Kind::Help, {}, ""},
      {"--h after options", {"-token=t", "--h"}, Kind::Help, {}, ""},
      {"undefined option", {"-bogus"}, Kind::Error, {}, "flag provided but not defined: -bogus"},
      {"undefined option with value",
       {"--bogus=1=2"},
       Kind::Error,
       {},
       "flag provided but not defined: -bogus"},
      {"name is case sensitive", {"-Token=x"}, Kind::Error, {}, "flag provided but not defined: -Token"},
      {"undefined stops before the next",
       {"-x", "-token"},
       Kind::Error,
       {},
       "flag provided but not defined: -x"},
      {"needs an argument", {"-token"}, Kind::Error, {}, "flag needs an argument: -token"},
      {"needs an argument, two hyphens",
       {"-api-url=u", "--config"},
       Kind::Error,
       {},
       "flag needs an argument: -config"},
      {"three hyphens", {"---token=t"}, Kind::Error, {}, "bad flag syntax: ---token=t"},
      {"hyphen then equals", {"-=x"}, Kind::Error, {}, "bad flag syntax: -=x"},
      {"two hyphens then equals", {"--="}, Kind::Error, {}, "bad flag syntax: --="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"./orvek-agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ParseOutcome got = parseOptions(args);
    // A wrong kind ends the whole test here, so later rows do not run; past this line the switch
    // on the expected kind also fits the result.
    ASSERT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind));
    switch (c.kind) {
      case Kind::Run:
        EXPECT_EQ(got.exitStatus, 0);
        EXPECT_EQ(got.message, "");
        EXPECT_EQ(got.options.configPath, c.want.configPath);
        EXPECT_EQ(got.options.apiURL, c.want.apiURL);
        EXPECT_EQ(got.options.token, c.want.token);
        break;
      case Kind::Help:
        EXPECT_EQ(got.exitStatus, 0);
        EXPECT_EQ(got.message, kUsage);
        break;
      case Kind::Error:
        EXPECT_EQ(got.exitStatus, 2);
        // For {"-token"} this is "flag needs an argument: -token", a newline, then the full usage
        // text.
        EXPECT_EQ(got.message, c.errorLine + "\n" + kUsage);
        break;
    }
  }
}

}  // namespace
}  // namespace orvek::agent
