#include "logging/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvek::logging {
namespace {

TEST(LogText, EscapesControlCharactersOnly) {
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain name", "postgres: writer", "postgres: writer"},
      {"empty", "", ""},
      {"printf and braces", "evil %s %n {} 100%", "evil %s %n {} 100%"},
      {"backslash stays", "C:\\win\\n", "C:\\win\\n"},
      {"UTF-8 and invalid bytes stay", "año 🔧 \xff\xc3", "año 🔧 \xff\xc3"},
      {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"lowest and highest controls", "\x01\x1f ~", "\\x01\\x1f ~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logText(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvek::logging
