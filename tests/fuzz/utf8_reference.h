// UTF-8 as the fuzz targets check it, written from the table of well-formed
// sequences, independently of the agent's code: the code points of a text,
// and the text a JSON string written by the agent must decode to (the input
// with each byte that does not begin a well-formed sequence replaced by
// U+FFFD, decoding going on at the next byte).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::fuzz {

// Length of the well-formed sequence at s[i], or 0; its code point goes to
// *code when given.
inline size_t wellFormedLength(std::string_view s, size_t i, char32_t* code = nullptr) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    if (code) *code = b;
    return 1;
  }
  size_t len = 0;
  char32_t cp = 0;
  if (b >= 0xC0 && b < 0xE0) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b < 0xF0) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b < 0xF8) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len]) return 0;                // overlong
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;  // surrogate
  if (cp > 0x10FFFF) return 0;                 // beyond Unicode
  if (code) *code = cp;
  return len;
}

// The code points of a well-formed UTF-8 text, or nullopt.
inline std::optional<std::u32string> decodeUtf8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = wellFormedLength(s, i, &cp);
    if (len == 0) return std::nullopt;
    out += cp;
    i += len;
  }
  return out;
}

inline std::string withReplacements(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t len = wellFormedLength(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace orvek::fuzz
