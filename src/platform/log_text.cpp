/*
 * Makes text fit for a single log line by replacing each control character with a visible escape.
 */
#include "platform/log_text.h"

namespace orvek::platform {

namespace {

// Bytes from 0x80 up do not count, so UTF-8 text passes unchanged.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string logText(std::string_view s) {
  size_t controls = 0;
  for (unsigned char c : s) controls += isControl(c) ? 1 : 0;
  // The common case, a text without control characters, is one copy.
  if (controls == 0) return std::string(s);

  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // An escape takes at most four bytes in place of one, hence three extra.
  out.reserve(s.size() + 3 * controls);
  for (unsigned char c : s) {
    if (!isControl(c)) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace orvek::platform
