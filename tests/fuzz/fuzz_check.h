// Checks for the fuzz targets: a broken property prints what broke and
// aborts, which libFuzzer records as a crash together with the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvek::fuzz {

[[noreturn]] inline void broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// FUZZ_CHECK(condition, what[, detail]): the detail is only built when the
// condition fails, so that a check inside a loop costs nothing.
#define FUZZ_CHECK(condition, ...)                        \
  do {                                                    \
    if (!(condition)) ::orvek::fuzz::broken(__VA_ARGS__); \
  } while (0)

// A byte string shown with C escapes, for messages.
inline std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace orvek::fuzz
