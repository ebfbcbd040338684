// The per-process parsers on inline text: hostile names in PID/stat, statm,
// comm, the command-line name rule and the lifetime CPU formula.
#include "platform/linux/proc_parse_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::platform::linux_reader {
namespace {

using namespace std::string_view_literals;

// A stat line with every field up to 52; fields 14, 15, 22 and 24 are the
// ones the reader uses.
std::string statLine(std::string_view comm, std::string_view utime = "11", std::string_view stime = "22",
                     std::string_view start = "33", std::string_view rss = "44") {
  // The pieces are joined in field order with pid as field 1, so a caller that changes one
  // argument changes one field and leaves the rest well formed.
  std::string s = "1234 (";
  s += comm;
  // This closes the name and supplies fields 3 to 13, which makes the next value appended field
  // 14. Adding or dropping a number here would shift utime, stime, starttime and rss alike.
  s += ") S 1 1234 1234 0 -1 4194560 5 0 0 0 ";
  s += utime;
  s += ' ';
  s += stime;
  // Fields 16 to 21, so that start lands on field 22; the single number after it is field 23 and
  // puts rss on 24.
  s += " 0 0 20 0 1 0 ";
  s += start;
  s += " 1000000 ";
  s += rss;
  s += " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  return s;
}

// The name must end at the last closing parenthesis of the line. For "x) S 9 9", stopping at the
// first one would give the name "x" and shift the numbers by three places, so that field 14 would
// read 0 instead of 11.
TEST(ProcStat, NameMayHoldBlanksParenthesesAndLineBreaks) {
  const struct {
    const char* name;
    std::string_view comm;
  } cases[] = {
      {"plain", "bash"},
      {"blanks", "a b  c"},
      {"closing parenthesis", "x) S 9 9"},
      {"nested parentheses", "(a b ) ( c d) "},
      {"fake fields after a parenthesis", ") R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 ("},
      {"line break", "line\nbreak"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = statLine(c.comm);
    auto st = parseProcStat(line);
    // A failed ASSERT leaves the whole test, so st is not dereferenced without a value, and the
    // remaining names are not tried.
    ASSERT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(st->comm, c.comm);
    // The defaults 11, 22 and 33 all differ, so a swapped or shifted field shows up as a wrong
    // number.
    EXPECT_EQ(st->utimeTicks, 11u);
    EXPECT_EQ(st->stimeTicks, 22u);
    EXPECT_EQ(st->startTimeTicks, 33u);
  }
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold: a parser going through floating point
// would return a value ending in 992. The utime value is the largest a uint64_t can hold.
TEST(ProcStat, LargeCountersKeepAllTheirBits) {
  auto st = parseProcStat(statLine("x", "18446744073709551615", "0", "9007199254740993", "1"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->utimeTicks, UINT64_MAX);
  EXPECT_EQ(st->startTimeTicks, 9007199254740993u);
}

TEST(ProcStat, MalformedLinesFail) {
  const struct {
    const char* name;
    // An owning string, because statLine returns a temporary that a string_view would outlive.
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no parentheses", "1234 bash S 1 2 3"},
      {"only an opening parenthesis",
       "1234 (bash S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22"},
      {"closing before opening", "1234 )bash( S 1 2 3"},
      {"cut after field 20", "1234 (bash) S 1 1234 1234 0 -1 4194560 5 0 0 0 11 22 0 0 20 0 1"},
      {"negative utime", statLine("x", "-1")},
      {"word for starttime", statLine("x", "1", "2", "soon")},
      {"overflowing stime", statLine("x", "1", "18446744073709551616")},
      {"junk glued to rss", statLine("x", "1", "2", "3", "44kB")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows built by statLine differ from a good line in one field's text, so that field must
    // cause the failure. 18446744073709551616 is one above the uint64_t maximum.
    EXPECT_FALSE(parseProcStat(c.text).has_value());
  }
}

TEST(Statm, SecondFieldIsResidentPages) {
  EXPECT_EQ(parseStatmResidentPages("2500 1024 300 10 0 200 0\n"), 1024u);
  // Zero pages is a valid answer and must stay distinct from a failed parse.
  EXPECT_EQ(parseStatmResidentPages("0 0 0 0 0 0 0\n"), 0u);
  for (std::string_view bad : {""sv, "2500\n"sv, "2500 \n"sv, "2500 -3 1\n"sv, "2500 x 1\n"sv}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(parseStatmResidentPages(bad).has_value());
  }
}

TEST(ProcessName, CommLosesOnlyItsTrailingLineBreak) {
  EXPECT_EQ(parseComm("bash\n"), "bash");
  EXPECT_EQ(parseComm("line\nbreak\n"), "line\nbreak");
  EXPECT_EQ(parseComm("  padded \n"), "  padded ");
  EXPECT_EQ(parseComm("no-newline"), "no-newline");
  EXPECT_EQ(parseComm("\n"), "");
}

// The name from a whole command line, given in one piece.
std::string nameFromCommandLine(std::string_view shortName, std::string_view cmdline) {
  CommandLineName name;
  name.add(cmdline);
  return name.name(shortName);
}

TEST(ProcessName, CommandLineGivesTheLastPathElementOfTheFirstArgument) {
  const struct {
    const char* name;
    // The table's literals need the sv suffix: built from a plain char pointer, a view would stop
    // at the first NUL, and "\0second\0" would become the empty case.
    std::string_view cmdline;
    std::string_view want;
  } cases[] = {
      {"absolute path", "/usr/lib/tool/long-program-name\0--flag\0"sv, "long-program-name"},
      {"relative path", "bin/long-program-name\0"sv, "long-program-name"},
      {"bare name", "long-program-name\0x\0"sv, "long-program-name"},
      {"no NUL: whole content", "pool/worker: busy (x)"sv, "worker: busy (x)"},
      {"empty content", ""sv, "short-name-cut1"},
      {"empty first argument", "\0second\0"sv, "short-name-cut1"},
      {"blanks kept", "/opt/my app/run it\0"sv, "run it"},
      {"trailing slash leaves nothing", "/usr/bin/\0"sv, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The short name stands in when the first argument is empty, but not when the text after its
    // last slash is: "/usr/bin/" gives an empty name.
    EXPECT_EQ(nameFromCommandLine("short-name-cut1", c.cmdline), c.want);
  }
}

TEST(ProcessName, CutToTheLongestFileNameOnACharacterBoundary) {
  // The filler lengths place a character's bytes exactly around the 255-byte limit. 253 + 2 bytes
  // just fits; 254 + 2 would leave a lone lead byte at position 255, so the cut goes back to 254.
  const std::string a253(253, 'a'), a254(254, 'a'), a255(255, 'a');
  const std::string e = "\xc3\xa9", euro = "\xe2\x82\xac", key = "\xf0\x9f\x94\xa7";  // é € 🔧
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"255 bytes stay", a255, a255},
      {"256 bytes lose the last", a255 + "b", a255},
      {"128 KiB of one byte", std::string(128 * 1024, 'x'), std::string(255, 'x')},
      {"two-byte character ending at the cap stays", a253 + e + "z", a253 + e},
      {"two-byte character across the cap goes whole", a254 + e, a254},
      {"three-byte character across the cap", a253 + euro, a253},
      {"four-byte character across the cap", a253 + key, a253},
      {"four-byte character ending at the cap", std::string(251, 'a') + key + "z",
       std::string(251, 'a') + key},
      {"character starting right after the cap", a255 + e, a255},
      {"stray continuation bytes are cut at the cap", std::string(300, '\x80'), std::string(255, '\x80')},
      {"invalid lead bytes are cut at the cap", std::string(300, '\xff'), std::string(255, '\xff')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Backing up to a character boundary must not run on through malformed text: 300 continuation
    // bytes still give 255, not an empty name.
    EXPECT_EQ(capProcessName(c.in), c.want);
    EXPECT_LE(capProcessName(c.in).size(), kMaxProcessName);
  }
}

TEST(ProcessName, LongFirstArgumentGivesACutName) {
  const std::string longName(1000, 'n');
  const struct {
    const char* name;
    // These strings hold NULs, so the literals are passed with explicit lengths; "\0--flag\0" is 8
    // bytes without its implicit terminator.
    std::string cmdline;
    std::string want;
  } cases[] = {
      {"long bare name", longName + std::string("\0--flag\0", 8), std::string(255, 'n')},
      {"long folders, short name", "/" + std::string(200000, 'd') + "/short" + std::string("\0x", 2),
       "short"},
      {"long name after a folder", "/usr/bin/" + longName, std::string(255, 'n')},
      {"long first argument ending in a slash", longName + "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit applies to the last path element, not to the argument: 200000 bytes of folder
    // still yield "short", and a slash after 1000 bytes discards what was gathered before it.
    EXPECT_EQ(nameFromCommandLine("short-name-cut1", c.cmdline), c.want);
    // Read in pieces of every size from one byte to more than the whole:
    // the same name.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, c.cmdline.size() + 1}) {
      SCOPED_TRACE(piece);
      CommandLineName name;
      // substr shortens the last piece to what is left, and a piece larger than the text gives a
      // single pass.
      for (size_t at = 0; at < c.cmdline.size(); at += piece) {
        // True from add ends the reading, so the name must be settled by then without the
        // remaining bytes.
        if (name.add(std::string_view(c.cmdline).substr(at, piece))) break;
      }
      EXPECT_EQ(name.name("short-name-cut1"), c.want);
    }
  }
  // Pieces of the table of short command lines give what the whole gives.
  for (std::string_view cmdline : {"/usr/lib/tool/long-program-name\0--flag\0"sv, ""sv, "\0second\0"sv,
                                   "pool/worker: busy (x)"sv, "/usr/bin/\0"sv}) {
    SCOPED_TRACE(std::string(cmdline));
    CommandLineName name;
    // For the empty command line this loop does not run, so name() must also give the short name
    // when add was not called at all.
    for (size_t at = 0; at < cmdline.size(); at += 3) {
      if (name.add(cmdline.substr(at, 3))) break;
    }
    EXPECT_EQ(name.name("short-name-cut1"), nameFromCommandLine("short-name-cut1", cmdline));
  }
}

TEST(PidName, OnlyPositiveDecimalNamesThatFitInt32) {
  const struct {
    std::string_view name;
    std::optional<int32_t> want;
  } cases[] = {
      {"1", 1},
      {"4242", 4242},
      {"2147483647", INT32_MAX},
      {"2147483648", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"self", std::nullopt},
      {"12abc", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Signs and leading blanks, which strtol would accept, must be refused. The 20-digit name
    // exceeds even 64 bits, so a wrapped value must not pass as a pid.
    EXPECT_EQ(parsePidName(c.name), c.want);
  }
}

TEST(Uptime, FirstFieldInSeconds) {
  EXPECT_EQ(parseUptimeSeconds("12345.67 54321.00\n"), 12345.67);
  EXPECT_EQ(parseUptimeSeconds("70\n"), 70.0);
  // Common number parsers accept "nan" and "inf", so those need a refusal of their own; "12.5x"
  // must not pass on its numeric start.
  for (std::string_view bad : {""sv, "\n"sv, "abc 1\n"sv, "12.5x 3\n"sv, "nan 1\n"sv, "inf 1\n"sv}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(parseUptimeSeconds(bad).has_value());
  }
}

// The result is CPU seconds divided by uptime minus start time, times 100. At 100 ticks per
// second, 9000 ticks are 90 s and a start at tick 1000 is 10 s, so 90 / (70 - 10) gives 150:
// values above 100 are not clamped.
TEST(LifetimeCpu, ProcessorSecondsOverElapsedLife) {
  const struct {
    const char* name;
    uint64_t cpuTicks, startTicks;
    double uptime;
    double want;
  } cases[] = {
      {"90 s over 60 s", 9000, 1000, 70.0, 150.0},
      {"2.5 s over the first 10 s", 250, 6000, 70.0, 25.0},
      {"idle", 0, 100, 70.0, 0.0},
      {"started at the query", 50, 7000, 70.0, 0.0},
      {"started after the query", 50, 8000, 70.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A start at tick 7000 leaves no elapsed time to divide by, and one at 8000 would give -5
    // percent; both must come out as 0.
    EXPECT_DOUBLE_EQ(lifetimeCpuPercent(c.cpuTicks, c.startTicks, c.uptime, 100), c.want);
  }
  // A tick rate of zero cannot convert ticks to seconds, and must also yield 0 rather than
  // infinity or NaN.
  EXPECT_EQ(lifetimeCpuPercent(9000, 1000, 70.0, 0), 0.0);
}

}  // namespace
}  // namespace orvek::platform::linux_reader
