/*
 * Pins down the exact text that the JSON writer produces for numbers, strings and indented
 * documents. Most tests run a table of inputs and wanted texts through jsonReal, jsonString or
 * indent. String escaping is checked a second way too: nlohmann::json decodes the written text,
 * and the result must equal what replaceInvalid makes of the same input. The tests share no state,
 * so they can run in any order.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvek::json {
namespace {

std::string jsonString(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

// Uses EXPECT rather than ASSERT because ASSERT_TRUE returns without a value, which does not
// compile in a function that returns a string.
std::string jsonReal(double v) {
  std::string out;
  auto r = appendReal(out, v);
  EXPECT_TRUE(r.has_value()) << v;
  return out;
}
// Plain digits run from 1e-6 up to, but not including, 1e21; outside that range the text has an
// exponent. So 1e-6 gives 0.000001 but 9.99e-7 keeps its exponent, and 1e20 is written out while
// 1e21 becomes 1e+21. The last case is 2^53 + 1, which no double holds: the literal itself is
// already 9007199254740992.
TEST(JsonReal, ShortestTextAndNotationSwitch) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {16, "16"},
      {-16, "-16"},
      {12.5, "12.5"},
      {0.01, "0.01"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.28, "0.28"},
      {-1.23, "-1.23"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1.234e-5, "0.00001234"},
      {9.99e-7, "9.99e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {1.2345e-100, "1.2345e-100"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-92233720368547758.08, "-92233720368547760"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(jsonReal(c.v), c.want);
    // The text reads back as the very same double.
    EXPECT_EQ(std::strtod(c.want, nullptr), c.v);
  }
}

TEST(JsonString, EscapesByRule) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, so that the control character case can carry a NUL
    // with its length of 4.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "abc xyz", R"("abc xyz")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"html characters", "<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"del and slash pass", "\x7f/", "\"\x7f/\""},
      {"valid non-ASCII passes", "ñandú € 𝄞 \xEF\xBF\xBF", "\"ñandú € 𝄞 \xEF\xBF\xBF\""},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"neighbours of the separators pass", "\u2027\u202a", "\"\u2027\u202a\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"C0 and C1 leads (overlong 2-byte)", "\xC0\xAF\xC1\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"overlong 3-byte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"surrogate high", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate low", "\xED\xBF\xBF", R"("\ufffd\ufffd\ufffd")"},
      {"last before surrogates passes", "\xED\x9F\xBF", "\"\xED\x9F\xBF\""},
      {"highest code point passes", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"F5 to FF leads", "\xF5\xFF", R"("\ufffd\ufffd")"},
      {"truncated at end", "ok\xE2\x82", R"("ok\ufffd\ufffd")"},
      {"truncated by ASCII", "\xE2\x82z", R"("\ufffd\ufffdz")"},
      {"truncated 4-byte then valid", "\xF0\x9F\x98\xC3\xA9", "\"\\ufffd\\ufffd\\ufffd\xC3\xA9\""},
      {"bad lead before control", "\xC3\n", R"("\ufffd\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.in), c.want);
  }
}

TEST(JsonString, AppendsToExistingText) {
  std::string out = "x=";
  appendString(out, "a&b");
  EXPECT_EQ(out, R"(x="a\u0026b")");
}

// What a byte string should decode to: every byte that does not begin a
// well-formed sequence replaced by U+FFFD. Written from the Unicode table of
// well-formed sequences, apart from the writer's own code.
std::string replaceInvalid(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Reads past the end give 0, which lies in no continuation range, so a sequence cut off by the
    // end of the text fails its test and len stays 0.
    const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
    size_t len = 0;
    const unsigned c = b(0);
    // The second byte has narrower limits after four leads: E0 from A0 and F0 from 90 shut out
    // overlong forms, ED up to 9F shuts out surrogates, and F4 up to 8F stops at U+10FFFF. C0, C1
    // and F5 to FF match no branch.
    if (c < 0x80)
      len = 1;
    else if (in(c, 0xC2, 0xDF) && in(b(1), 0x80, 0xBF))
      len = 2;
    else if (c == 0xE0 && in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF))
      len = 3;
    else if ((in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) && in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF))
      len = 3;
    else if (c == 0xED && in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF))
      len = 3;
    else if (c == 0xF0 && in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF))
      len = 4;
    else if (in(c, 0xF1, 0xF3) && in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF))
      len = 4;
    else if (c == 0xF4 && in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF))
      len = 4;
    // Only one byte is skipped after a failure, so E2 82 followed by z gives two replacements and
    // then z itself.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

TEST(JsonString, HostileStringsDecodeWithAnIndependentParser) {
  std::vector<std::string> inputs = {
      std::string("\x00\x7f\"\\/<>&\u2028\u2029\b\f\n\r\t", 19),
      "\xC0\x80\xE0\x9F\xBF\xED\xA0\x80\xED\xBF\xBF\xF4\x90\x80\x80\xF8\x88\x80\x80\x80",
      "\xF0\x9F\x98\x80\xF0\x9F\x98\xE2\x82\xAC\xE2\x82\xC3",
      "\\u0000 \\\" ' </script> <!-- -->",
  };
  // Every single byte, and every pair of bytes from a set that straddles the
  // boundaries of the well-formed ranges.
  std::string all;
  // The counter is an int because an unsigned char never reaches 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  inputs.push_back(all);
  const unsigned char edges[] = {0x00, 0x1f, 0x26, 0x3c, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xa8, 0xa9,
                                 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5};
  // Makes 24 x 24 x 3 = 1728 inputs of four bytes. The closing 80 lets four-byte sequences
  // complete, as in F0 90 80 80, and follows a complete three-byte one as a stray, as in E2 80 A8
  // 80, which is U+2028 and a lone continuation byte.
  for (unsigned char x : edges)
    for (unsigned char y : edges)
      for (unsigned char z : {0x80, 0xa8, 0xbf})
        inputs.push_back(std::string{static_cast<char>(x), static_cast<char>(y), static_cast<char>(z),
                                     static_cast<char>(0x80)});

  for (const auto& in : inputs) {
    SCOPED_TRACE(testing::PrintToString(in));
    const std::string text = jsonString(in);
    // Only printable ASCII and well-formed UTF-8 remain, and none of < > &.
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos);
    // replaceInvalid changes nothing in well-formed text, so equality proves that no malformed
    // byte got through.
    EXPECT_EQ(replaceInvalid(text), text);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(text));
    ASSERT_TRUE(parsed.is_string());
    EXPECT_EQ(parsed.get<std::string>(), replaceInvalid(in));
  }
}

// Two blanks per level, one blank after a colon, and no line break at the end. The punctuation
// case has a key that contains an escaped quote, which must not end the string, and a value that
// ends in an escaped backslash, after which the quote does end it.
TEST(JsonIndent, LayoutRules) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"empty object and array stay together", R"({"a":{},"b":[]})", "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"top-level empties", "[]", "[]"},
      {"nested arrays", "[[1,2],[]]", "[\n  [\n    1,\n    2\n  ],\n  []\n]"},
      {"punctuation inside strings untouched", R"({"k:,{}[]\"":"v, {x}: [y]\\"})",
       "{\n  \"k:,{}[]\\\"\": \"v, {x}: [y]\\\\\"\n}"},
      {"scalar", "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(indent(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvek::json
