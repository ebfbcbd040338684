/*
 * Runs the configuration reader at two depths: decodeConfig on texts held in memory, and
 * loadConfig on files written to a temporary folder. The decoding tests expect the bare record, in
 * which a setting left out stays zero, empty or false; the loading tests expect the defaults 30,
 * 90 and 2 put in afterwards, and the messages wrapped for the user. Most decoding tests walk a
 * table of texts, each row giving either the expected record or a piece of the error. Two further
 * tests pass a Findings record along and check what was ignored, what was faulty and on which
 * line, and that asking for it leaves the error unchanged.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace orvek::config {
namespace {

// Compares field by field with EXPECT, so one run reports each field that differs and not just the
// first. A field added to Config needs a line here, or the table below would pass whatever that
// field holds.
void expectSame(const Config& got, const Config& want) {
  EXPECT_EQ(got.APIURL, want.APIURL);
  EXPECT_EQ(got.Token, want.Token);
  EXPECT_EQ(got.Interval, want.Interval);
  EXPECT_EQ(got.Debug, want.Debug);
  // Exact equality also works for the infinity row. A NaN would never equal itself, but the table
  // expects NaN to be refused, so none gets here.
  EXPECT_EQ(got.CPUThreshold, want.CPUThreshold);
  EXPECT_EQ(got.ReniceEnabled, want.ReniceEnabled);
  EXPECT_EQ(got.ReniceConsecutive, want.ReniceConsecutive);
  EXPECT_EQ(got.Spread, want.Spread);
  EXPECT_EQ(got.HonorRetryAfter, want.HonorRetryAfter);
}

// An all-zero record changed by `edit`.
Config with(const std::function<void(Config&)>& edit) {
  // The edit must hold a callable: calling an empty std::function throws std::bad_function_call.
  Config c;
  edit(c);
  return c;
}

// Expected for texts that set nothing. Interval is 0 here and not 30, which pins down that
// decodeConfig itself applies no defaults.
const Config kZero{};

// One row of the table. Whether `want` is set picks the branch in the loop: success with exactly
// this record, or failure. The error is searched for anywhere in the message, so a row may leave
// out the line prefix; a failing row must not leave it empty, since an empty text is found in
// every message.
struct DecodeCase {
  std::string name;
  std::string yaml;
  std::optional<Config> want;  // set when the text decodes
  std::string error;           // otherwise a part of the error text
};

TEST(DecodeConfigTest, Table) {
  // Far beyond the limit of 64 flow levels, and closed properly, so the depth is the sole reason
  // to refuse it.
  const std::string deepFlow = "x: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  std::string deepBlock = "x:\n";
  for (int i = 0; i < 10001; ++i) deepBlock += "- ";
  deepBlock += "1\n";
  const std::vector<DecodeCase> cases = {
      {"every key",
       "api_url: https://api.example.com\ntoken: abc\ninterval: 15\ndebug: true\ncpu_threshold: 85.5\n"
       "renice_enabled: yes\nrenice_consecutive: 3\nspread: true\nhonor_retry_after: On\n",
       with([](Config& c) {
         // Each value differs from the zero record, so a key that was skipped would show. The true
         // booleans are spelled in three ways: true, yes and On.
         c.APIURL = "https://api.example.com";
         c.Token = "abc";
         c.Interval = 15;
         c.Debug = true;
         c.CPUThreshold = 85.5;
         c.ReniceEnabled = true;
         c.ReniceConsecutive = 3;
         c.Spread = true;
         c.HonorRetryAfter = true;
       }),
       ""},
      {"flow mapping with quoted keys", "{\"interval\": 5, 'token': t}", with([](Config& c) {
         // Quotes around a key do not matter: both styles name the same settings as the plain
         // words.
         c.Interval = 5;
         c.Token = "t";
       }),
       ""},

      // Nothing there: the all-zero record.
      {"empty text", "", kZero, ""},
      {"blank lines", "\n   \n\n", kZero, ""},
      {"comments only", "# nothing\n  # here\n", kZero, ""},
      {"lone tilde", "~\n", kZero, ""},
      {"lone null", "null", kZero, ""},
      {"empty document", "---\n...\n", kZero, ""},
      {"null values",
       "api_url:\ntoken: ~\ninterval: null\ndebug: Null\ncpu_threshold: "
       "NULL\nrenice_enabled:\nrenice_consecutive: ~\n",
       kZero, ""},

      // Only the seven keys, exactly; everything under other keys is ignored.
      {"other keys with nested values",
       "extra:\n  - a\n  - {b: [1, 2], c: {d: e}}\nInterval: 5\nINTERVAL: x\n\"interval \": y\ninterval: 7\n",
       with([](Config& c) { c.Interval = 7; }), ""},
      {"list and mapping under ignored keys", "skip: [1, [2, [3]]]\nmore: {a: {b: {c: [d]}}}\n", kZero, ""},

      // Text fields: any scalar as written.
      {"text takes plain numbers and words as written", "api_url: 0x1F\ntoken: 123\n", with([](Config& c) {
         // The field decides how a scalar is read. Here 0x1F stays four characters, while the same
         // scalar under interval becomes 31 in a later row.
         c.APIURL = "0x1F";
         c.Token = "123";
       }),
       ""},
      {"text takes boolean words and reals as written", "api_url: true\ntoken: 1.50\n", with([](Config& c) {
         // The final zero of 1.50 must survive; a detour through a double would lose it.
         c.APIURL = "true";
         c.Token = "1.50";
       }),
       ""},
      {"text takes quoted content", "api_url: 'null'\ntoken: \"a\\tb: c\"\n", with([](Config& c) {
         // Quoted null is the word itself, unlike the plain null above, which leaves the field
         // empty. The YAML text holds a backslash and a t, which double quotes turn into one tab;
         // the colon inside the quotes starts no mapping.
         c.APIURL = "null";
         c.Token = "a\tb: c";
       }),
       ""},
      {"text takes a literal block", "token: |\n  line one\n  line two\n",
       with([](Config& c) { c.Token = "line one\nline two\n"; }), ""},

      // Integer fields.
      {"integer forms", "interval: +45\nrenice_consecutive: 1_000\n", with([](Config& c) {
         // A leading plus and underscores between digits are accepted: 1_000 is 1000. An
         // underscore at the end, as in 1_, is refused further down.
         c.Interval = 45;
         c.ReniceConsecutive = 1000;
       }),
       ""},
      {"hexadecimal and octal", "interval: 0x1F\nrenice_consecutive: 0o17\n", with([](Config& c) {
         // 0x1F is 16 + 15 = 31 and 0o17 is 8 + 7 = 15.
         c.Interval = 31;
         c.ReniceConsecutive = 15;
       }),
       ""},
      {"binary and leading zeros", "interval: 0b101\nrenice_consecutive: 007\n", with([](Config& c) {
         // 0b101 is 4 + 1 = 5. 007 is 7 in base eight and base ten alike, so this row shows that
         // leading zeros are accepted, not which base they mean.
         c.Interval = 5;
         c.ReniceConsecutive = 7;
       }),
       ""},
      {"the int64 limits", "interval: 9223372036854775807\nrenice_consecutive: -9223372036854775808\n",
       with([](Config& c) {
         // Both ends must come through exactly. Read as a double, the upper one would round up to
         // 2^63 and no longer fit; the failure rows try the next integer beyond each end.
         c.Interval = INT64_MAX;
         c.ReniceConsecutive = INT64_MIN;
       }),
       ""},
      {"reals cut toward zero", "interval: 30.9\nrenice_consecutive: -0.5\n",
       with([](Config& c) { c.Interval = 30; }), ""},
      {"real with an exponent", "interval: 1e3\nrenice_consecutive: -2.7\n", with([](Config& c) {
         // Cut toward zero, not rounded down: -2.7 gives -2, where flooring would give -3.
         c.Interval = 1000;
         c.ReniceConsecutive = -2;
       }),
       ""},
      {"explicit int tag on a quoted number", "interval: !!int \"30\"\n",
       with([](Config& c) { c.Interval = 30; }), ""},

      // cpu_threshold.
      {"threshold integer", "cpu_threshold: 80\n", with([](Config& c) { c.CPUThreshold = 80; }), ""},
      {"threshold real", "cpu_threshold: .5\n", with([](Config& c) { c.CPUThreshold = 0.5; }), ""},
      {"threshold beyond int64 as a real", "cpu_threshold: 100000000000000000000\n",
       with([](Config& c) { c.CPUThreshold = 1e20; }), ""},
      {"threshold infinity", "cpu_threshold: .inf\n",
       with([](Config& c) { c.CPUThreshold = std::numeric_limits<double>::infinity(); }), ""},

      // Aliases resolve to the anchored node.
      {"alias to a scalar", "base: &n 15\ninterval: *n\ntoken: *n\n", with([](Config& c) {
         // One anchored node serves two types: interval reads it as the number 15, token as the
         // two characters.
         c.Interval = 15;
         c.Token = "15";
       }),
       ""},
      {"anchor inside an ignored subtree", "skip: [a, {b: &t secret}]\ntoken: *t\n",
       with([](Config& c) { c.Token = "secret"; }), ""},
      {"alias as a key", "k: &k interval\n*k : 9\n", with([](Config& c) { c.Interval = 9; }), ""},

      // Only the first document counts.
      {"second document ignored", "interval: 5\n---\ninterval: 9\ntoken: x\n",
       with([](Config& c) { c.Interval = 5; }), ""},

      // Failures: syntax.
      {"broken syntax", "api_url: x\ntoken: y\ninterval: a: b\n", std::nullopt,
       "yaml: line 3: mapping values are not allowed in this context"},
      {"unclosed quote names where it began", "interval: 1\ntoken: \"abc\n\n", std::nullopt,
       "while scanning a quoted scalar at line 2"},
      {"broken syntax in a later document", "interval: 5\n---\na: [1\n", std::nullopt, "yaml: line"},
      {"junk after the top mapping", "{interval: 1} x\n", std::nullopt, "yaml: line 1: "},
      {"invalid UTF-8", "interval: 1\ntoken: \xff\n", std::nullopt,
       "yaml: line 2: invalid leading UTF-8 octet"},
      {"unknown anchor", "interval: *nope\n", std::nullopt, "yaml: line 1: unknown anchor \"nope\""},
      {"flow nesting too deep", deepFlow, std::nullopt,
       "line 1: flow collections nested deeper than 64 levels"},
      {"block nesting too deep", deepBlock, std::nullopt, "line 2: nesting deeper than 10000 levels"},

      // Failures: shape.
      {"top level list", "- a\n- b\n", std::nullopt,
       "yaml: line 1: the top level must be a mapping, not a list"},
      {"top level word", "hello\n", std::nullopt, "the top level must be a mapping"},
      {"top level quoted empty", "''\n", std::nullopt, "the top level must be a mapping"},
      {"table key given twice", "debug: true\ntoken: t\ndebug: false\n", std::nullopt,
       "yaml: line 3: key \"debug\" given twice (first on line 1)"},
      {"other key given twice", "x: 1\nx: 2\n", std::nullopt, "key \"x\" given twice"},
      {"list for an integer", "interval: [1]\n", std::nullopt,
       "yaml: line 1: cannot decode a list as an integer for interval"},
      {"mapping for a text", "token:\n  a: b\n", std::nullopt, "cannot decode a mapping as a text for token"},
      {"alias to a list", "l: &l [1]\ndebug: *l\n", std::nullopt,
       "yaml: line 2: cannot decode a list as a boolean"},

      // Failures: integer fields.
      {"word for an integer", "api_url: x\n\n# c\ninterval: abc\n", std::nullopt,
       "yaml: line 4: cannot decode \"abc\" as an integer for interval"},
      {"quoted number for an integer", "interval: '30'\n", std::nullopt,
       "cannot decode quoted \"30\" as an integer for interval"},
      {"quoted empty for an integer", "interval: \"\"\n", std::nullopt, "cannot decode quoted \"\""},
      {"boolean for an integer", "renice_consecutive: true\n", std::nullopt,
       "cannot decode \"true\" as an integer"},
      {"boolean word for an integer", "interval: yes\n", std::nullopt, "cannot decode \"yes\" as an integer"},
      {"above int64", "interval: 9223372036854775808\n", std::nullopt,
       "\"9223372036854775808\" is out of range for interval"},
      {"below int64", "renice_consecutive: -9223372036854775809\n", std::nullopt, "out of range"},
      {"real at 2^63", "interval: 9.223372036854775807e18\n", std::nullopt, "out of range"},
      {"real overflowing a double", "interval: 1e400\n", std::nullopt, "out of range"},
      {"infinity for an integer", "interval: .inf\n", std::nullopt, "out of range"},
      {"nan for an integer", "interval: .nan\n", std::nullopt, "cannot decode \".nan\" as an integer"},
      {"sexagesimal is a word", "interval: 1:30\n", std::nullopt, "cannot decode \"1:30\""},
      {"underscore at the end", "interval: 1_\n", std::nullopt, "cannot decode \"1_\""},
      {"str tag for an integer", "interval: !!str 30\n", std::nullopt,
       "cannot decode !!str \"30\" as an integer"},

      // Failures: cpu_threshold.
      {"word for the threshold", "cpu_threshold: high\n", std::nullopt, "cannot decode \"high\" as a number"},
      {"quoted number for the threshold", "cpu_threshold: \"90\"\n", std::nullopt,
       "cannot decode quoted \"90\""},
      {"boolean for the threshold", "cpu_threshold: on\n", std::nullopt, "cannot decode \"on\" as a number"},
      {"nan threshold", "cpu_threshold: .NaN\n", std::nullopt, "cannot decode \".NaN\" as a number"},
      {"threshold overflowing a double", "cpu_threshold: 1e999\n", std::nullopt,
       "out of range for cpu_threshold"},

      // Failures: booleans.
      {"number for a boolean", "debug: 1\n", std::nullopt,
       "yaml: line 1: cannot decode \"1\" as a boolean for debug"},
      {"zero for a boolean", "renice_enabled: 0\n", std::nullopt, "as a boolean for renice_enabled"},
      {"other word for a boolean", "debug: maybe\n", std::nullopt, "cannot decode \"maybe\""},
      {"mixed case for a boolean", "debug: tRUE\n", std::nullopt, "cannot decode \"tRUE\""},
      {"quoted true for spread", "spread: \"true\"\n", std::nullopt,
       "cannot decode quoted \"true\" as a boolean for spread"},
      {"seconds for honor_retry_after", "honor_retry_after: 30\n", std::nullopt,
       "cannot decode \"30\" as a boolean for honor_retry_after"},
      {"list for spread", "spread: [true]\n", std::nullopt, "as a boolean for spread"},

      // A failure anywhere fails the whole text.
      {"fine keys then a bad one", "api_url: u\ntoken: t\ninterval: 5\ndebug: 2\n", std::nullopt, "line 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeConfig(c.yaml);
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. It leaves the
      // test body at once, so rows after a failing one do not run.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      expectSame(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Searches for a fragment, so the rows stay independent of the wording around it.
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
    }
  }
}

// Eight words in three casings, each written plain, in single and in double quotes, make 72 texts.
// True and false count as booleans only when plain; the other words are accepted in quotes as
// well.
TEST(DecodeConfigTest, BooleanWords) {
  struct Word {
    std::string text;
    bool value;
    bool quotable;  // also accepted in quotes
  };
  std::vector<Word> words;
  for (auto [lower, capital, upper, value] :
       std::vector<std::tuple<const char*, const char*, const char*, bool>>{
           {"true", "True", "TRUE", true},
           {"false", "False", "FALSE", false},
           {"y", "Y", "Y", true},
           {"yes", "Yes", "YES", true},
           {"on", "On", "ON", true},
           {"n", "N", "N", false},
           {"no", "No", "NO", false},
           {"off", "Off", "OFF", false}}) {
    // The conversion to std::string matters: comparing the const char* with a literal would
    // compare addresses, not letters.
    bool quotable = std::string(lower) != "true" && std::string(lower) != "false";
    // For y and n the capital and upper forms are the same letter, so those texts run twice, which
    // does no harm.
    for (const char* w : {lower, capital, upper}) words.push_back({w, value, quotable});
  }
  for (const auto& w : words) {
    for (const std::string& form : {w.text, "'" + w.text + "'", "\"" + w.text + "\""}) {
      SCOPED_TRACE(form);
      // renice_enabled starts from the opposite value, so a match is seen.
      auto got = decodeConfig("debug: " + form + "\nrenice_enabled: " + form + "\n");
      // The form equals the bare word only when no quotes were added, so quoted forms pass on
      // `quotable` alone.
      if (form == w.text || w.quotable) {
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(got->Debug, w.value);
        EXPECT_EQ(got->ReniceEnabled, w.value);
      } else {
        ASSERT_FALSE(got.has_value());
        // Both keys hold the refused form; the error names debug because it comes first in the
        // text and the load fails with the first fault.
        EXPECT_NE(got.error().message.find("as a boolean for debug"), std::string::npos)
            << got.error().message;
      }
    }
  }
}

// What the decoding passes over, with its line: every top-level key that is
// not a setting (a near miss of one included), keys written as collections,
// later documents; nothing under an ignored key, and none of the settings.
TEST(DecodeConfigTest, ReportsWhatItIgnores) {
  using Kind = IgnoredKey::Kind;
  // One expected entry. The key stays empty for keys written as collections and for later
  // documents, which have no name to report, so kind and line alone identify them. Lines count
  // from 1; a later document is reported at its `---` line.
  struct Want {
    Kind kind;
    std::string key;
    size_t line;
  };
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<Want> want;
  } cases[] = {
      {"settings only", "api_url: u\ntoken: t\ninterval: 5\ndebug: no\n", {}},
      {"a typo and a wrong case",
       "api_url: u\nintervl: 5\nToken: t\n",
       {{Kind::kKey, "intervl", 2}, {Kind::kKey, "Token", 3}}},
      {"an ignored key's own subtree is not listed",
       "extra:\n  interval: 5\n  nested: {a: 1}\ndebug: true\n",
       {{Kind::kKey, "extra", 1}}},
      {"keys written as collections",
       "? [a, b]\n: 1\n? {c: d}\n: 2\n",
       {{Kind::kListKey, "", 1}, {Kind::kMapKey, "", 3}}},
      {"a quoted key is the same key", "'interval': 5\n\"debuG\": true\n", {{Kind::kKey, "debuG", 2}}},
      {"a later document", "interval: 5\n---\ntoken: t\n", {{Kind::kDocument, "", 2}}},
      {"an empty document", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row, so entries of an earlier row cannot be counted again.
    Findings findings;
    auto cfg = decodeConfig(c.yaml, &findings);
    // Ignored content is no failure: the text must still decode.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
    const auto& got = findings.ignored;
    // The sizes must match before the loop, which indexes both lists by the length of one. Entries
    // are compared by position, so their order in the text is checked too.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.want[i].kind) << i;
      EXPECT_EQ(got[i].key, c.want[i].key) << i;
      EXPECT_EQ(got[i].line, c.want[i].line) << i;
    }
  }
  // The record is the same with or without the list.
  auto with = decodeConfig("intervl: 5\ninterval: 7\n");
  // Called without a Findings record, the near miss intervl is passed over silently and does not
  // disturb the real key.
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->Interval, 7);
}

// For the check, every fault of the content with its line, in the order of
// the text, and not only the first one, which the load still fails with;
// the keys and lines of the settings given; a syntax error ends the walk.
TEST(DecodeConfigTest, FindsEveryFaultWithItsLine) {
  const struct {
    const char* name;
    std::string yaml;
    std::vector<std::pair<size_t, std::string>> faults;
  } cases[] = {
      {"three wrong values and a key twice",
       "interval: often\ndebug: 1\napi_url: [a]\ntoken: t\ndebug: true\nextra: 1\n",
       {{1, "cannot decode \"often\" as an integer for interval"},
        {2, "cannot decode \"1\" as a boolean for debug"},
        {3, "cannot decode a list as a text for api_url"},
        {5, "key \"debug\" given twice (first on line 2)"}}},
      {"a fault, then broken syntax",
       "interval: often\ntoken: [\n",
       {{1, "cannot decode \"often\" as an integer for interval"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Findings findings;
    auto cfg = decodeConfig(c.yaml, &findings);
    ASSERT_FALSE(cfg.has_value());
    // Decodes again without the record: collecting further faults must not alter the error that
    // the load reports.
    EXPECT_EQ(cfg.error().message, decodeConfig(c.yaml).error().message) << "the load's own error changed";
    // Guards the indexing below, and fails if anything beyond the expected faults was collected.
    ASSERT_EQ(findings.faults.size(), c.faults.size());
    for (size_t i = 0; i < c.faults.size(); ++i) {
      EXPECT_EQ(findings.faults[i].line, c.faults[i].first) << i;
      // The whole text is compared here. It carries no "yaml: line" prefix, because the line is
      // kept in a field of its own.
      EXPECT_EQ(findings.faults[i].problem, c.faults[i].second) << i;
    }
  }
  Findings findings;
  ASSERT_FALSE(
      decodeConfig("interval: often\ndebug: 1\napi_url: [a]\ntoken: t\ndebug: true\nextra: 1\n", &findings));
  // Settings have a line even when other parts of the text are faulty.
  EXPECT_EQ(findings.lineOf("token"), 4u);
  EXPECT_EQ(findings.lineOf("debug"), 2u);
  // Zero means the setting was not given; it cannot be mistaken for a line, since those start at
  // 1.
  EXPECT_EQ(findings.lineOf("renice_enabled"), 0u);
  // The unknown key comes after the last fault, so finding it shows that the walk went on to the
  // end of the text.
  ASSERT_EQ(findings.ignored.size(), 1u);
  EXPECT_EQ(findings.ignored[0].line, 6u);

  // No more than the bound, however many there are.
  std::string many;
  // The k keys all differ and add no faults. The first interval is a bad integer and each of the
  // other 299 repeats a key, so the text offers about one fault per round. Should kMaxFaults be
  // raised beyond that, the number of rounds must grow with it, or the check for equality fails.
  for (int i = 0; i < 300; ++i) many += "k" + std::to_string(i) + ": 1\ninterval: x\n";
  Findings bounded;
  ASSERT_FALSE(decodeConfig(many, &bounded));
  EXPECT_EQ(bounded.faults.size(), Findings::kMaxFaults);
}

// A temporary folder, removed with what it holds.
class LoadConfigTest : public ::testing::Test {
 protected:
  // Returns the full path, so that the call can stand directly as the argument of loadConfig; the
  // file is then written before the load starts.
  std::string write(const std::string& name, const std::string& text) {
    dir_.write(name, text);
    return dir_.file(name);
  }
  // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
  testing::TempDir dir_;
};

// A number that is not above zero is replaced by its default, each setting on its own. The order
// matters: 0.5 is first cut to the integer 0 and then becomes 30. Zero, a negative value and a
// missing key therefore end alike, and values above zero stay, however small or large.
TEST_F(LoadConfigTest, AppliesDefaultsIndependently) {
  struct Case {
    std::string name, yaml;
    int64_t interval;
    double threshold;
    int64_t consecutive;
  };
  const std::vector<Case> cases = {
      {"empty file", "", 30, 90, 2},
      {"zero, negative and absent", "interval: 0\ncpu_threshold: -5\n", 30, 90, 2},
      {"half a second cuts to zero", "interval: 0.5\nrenice_consecutive: -1\n", 30, 90, 2},
      {"negative infinity threshold", "cpu_threshold: -.inf\n", 30, 90, 2},
      {"values above zero stay", "interval: 1\ncpu_threshold: 0.1\nrenice_consecutive: 100000\n", 1, 0.1,
       100000},
      {"one default among set values", "interval: 45\ncpu_threshold: 0\nrenice_consecutive: 3\n", 45, 90, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = loadConfig(write("agent.yml", c.yaml));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->Interval, c.interval);
    // Exact comparison is right even for 0.1, as the text and the literal stand for the same
    // nearest double.
    EXPECT_EQ(got->CPUThreshold, c.threshold);
    EXPECT_EQ(got->ReniceConsecutive, c.consecutive);
    // The booleans have no default to fill in; no row sets them, so they must stay false.
    EXPECT_FALSE(got->Debug);
    EXPECT_FALSE(got->ReniceEnabled);
  }
}

TEST_F(LoadConfigTest, KeepsTextsAsWritten) {
  // The space at the end of the quoted token belongs to it and must not be trimmed. The colons in
  // the plain URL are not followed by a space, so they do not start a nested mapping.
  auto got = loadConfig(
      write("agent.yml", "api_url: http://127.0.0.1:8080\ntoken: \"s3cr3t \"\nrenice_enabled: on\n"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->APIURL, "http://127.0.0.1:8080");
  EXPECT_EQ(got->Token, "s3cr3t ");
  EXPECT_TRUE(got->ReniceEnabled);
}

TEST_F(LoadConfigTest, InvalidTextWrapsTheReadersMessage) {
  auto got = loadConfig(write("agent.yml", "api_url: x\ntoken: y\ninterval: a: b\n"));
  ASSERT_FALSE(got.has_value());
  // Compared whole: the load puts its own prefix in front of the decoder's message and changes
  // nothing else.
  EXPECT_EQ(got.error().message,
            "config YAML inválido: yaml: line 3: mapping values are not allowed in this context");
}

TEST_F(LoadConfigTest, ReadErrorsNameThePath) {
  std::string missing = dir_.file("agent.yml");
  // The file was never created; asking the folder for its path does not make one.
  auto got = loadConfig(missing);
  ASSERT_FALSE(got.has_value());
  // The path appears twice, once from the load's prefix and once from the failed open inside it,
  // followed by the system's reason.
  EXPECT_EQ(got.error().message,
            "no se pudo leer " + missing + ": open " + missing + ": No such file or directory");

  std::string sub = dir_.file("sub");
  // A folder in place of the file exists but cannot be read as text, which must also end in a read
  // error.
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  got = loadConfig(sub);
  ASSERT_FALSE(got.has_value());
  // rfind with position 0 can match only at the start, so this tests a prefix. The part between
  // prefix and reason is left unchecked, unlike in the missing-file case.
  EXPECT_EQ(got.error().message.rfind("no se pudo leer " + sub + ": ", 0), 0u) << got.error().message;
  EXPECT_NE(got.error().message.find("Is a directory"), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace orvek::config
