// Character helpers for protocol and kernel text, which is ASCII whatever the
// process's locale: classes, case and hexadecimal digits of single bytes, and
// the trims the parsers use. Bytes outside ASCII belong to no class and keep
// their case. Nothing here allocates except toLower of a whole text.
//
// The trims differ in what they take away, and each caller keeps its own:
// header and list values lose spaces and tabs only, lines of the kernel's
// and /etc files lose carriage returns and line breaks too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvek::ascii {

[[nodiscard]] constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[nodiscard]] constexpr bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `s` is one or more decimal digits and nothing else.
[[nodiscard]] constexpr bool isAllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// The value 0..15 of a hexadecimal digit of either case; -1 for any other byte.
[[nodiscard]] constexpr int hexDigitValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The upper-case and the lower-case hexadecimal digit of the low four bits
// of `v`.
[[nodiscard]] constexpr char upperHexDigit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }
[[nodiscard]] constexpr char lowerHexDigit(unsigned v) { return "0123456789abcdef"[v & 15]; }

// The control bytes: below 0x20, and DEL.
[[nodiscard]] constexpr bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Appends the control byte `c` as an escape that keeps a text on one line
// and away from a terminal: "\n", "\r" and "\t" for those three, "\xHH"
// (lower-case digits) for the others, so "\x1b" for ESC.
inline void appendControlEscape(std::string& out, unsigned char c) {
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
      out += lowerHexDigit(c >> 4);
      out += lowerHexDigit(c);
  }
}

// Space, tab, line break, vertical tab, form feed and carriage return.
[[nodiscard]] constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Space, tab, carriage return and line break: what separates the fields of
// the kernel's text files.
[[nodiscard]] constexpr bool isBlankOrLineBreak(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

[[nodiscard]] constexpr char toLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr char toUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

[[nodiscard]] inline std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

[[nodiscard]] constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

// `s` less its leading and trailing spaces and tabs.
[[nodiscard]] constexpr std::string_view trimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `s` less its leading and trailing spaces, tabs, carriage returns and line
// breaks (a vertical tab or form feed stays).
[[nodiscard]] constexpr std::string_view trimBlanksAndLineBreaks(std::string_view s) {
  while (!s.empty() && isBlankOrLineBreak(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlankOrLineBreak(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace orvek::ascii
