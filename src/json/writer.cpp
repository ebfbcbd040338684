// The hand-written JSON writer. Everything appends into one caller-owned
// string, so a document costs a single reservation and no temporaries.
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/ascii.h"

namespace orvek::json {

namespace {

// Bytes that cannot be copied as they are: controls, '"', '\\', '<', '>',
// '&' and everything from 0x80 up (which needs the UTF-8 check).
constexpr bool needsCare(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

constexpr bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there
// does not begin one: a stray continuation byte, C0/C1 and F5..FF leads,
// overlong forms, UTF-16 surrogates (ED A0..BF), code points above U+10FFFF
// (F4 90..) and sequences cut short by the end of the text or by a byte that
// is not a continuation.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t left = s.size() - i;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return (left >= 2 && isCont(at(1))) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char b1 = at(1);
    const unsigned char lo = (b0 == 0xE0) ? 0xA0 : 0x80;  // E0 80..9F is overlong
    const unsigned char hi = (b0 == 0xED) ? 0x9F : 0xBF;  // ED A0..BF are surrogates
    if (b1 < lo || b1 > hi || !isCont(at(2))) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char b1 = at(1);
    const unsigned char lo = (b0 == 0xF0) ? 0x90 : 0x80;  // F0 80..8F is overlong
    const unsigned char hi = (b0 == 0xF4) ? 0x8F : 0xBF;  // F4 90.. is above U+10FFFF
    if (b1 < lo || b1 > hi || !isCont(at(2)) || !isCont(at(3))) return 0;
    return 4;
  }
  return 0;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  char esc[6] = {'\\',
                 'u',
                 ascii::lowerHexDigit(code >> 12),
                 ascii::lowerHexDigit(code >> 8),
                 ascii::lowerHexDigit(code >> 4),
                 ascii::lowerHexDigit(code)};
  out.append(esc, sizeof esc);
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Copy the longest run of bytes that need no attention in one go.
    size_t run = i;
    while (run < n && !needsCare(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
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
          appendUnicodeEscape(out, c);
          break;  // other controls, < > &
      }
      ++i;
      continue;
    }
    const size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      // One replacement per bad byte; decoding resumes at the next byte.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      appendUnicodeEscape(out, 0x2028u + (static_cast<unsigned char>(s[i + 2]) - 0xA8u));
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

Result<void> appendReal(std::string& out, double v) {
  if (!std::isfinite(v)) {
    return fail(std::string("json: valor no soportado: ") + (std::isnan(v) ? "NaN"
                                                             : v > 0       ? "+Inf"
                                                                           : "-Inf"));
  }
  // The shortest digits that read back as v, as "d.ddde±XX".
  char sci[32];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  if (ec != std::errc()) return fail("json: no se pudo escribir un real");

  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  size_t nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);  // std::from_chars accepts '-' only

  const double mag = std::fabs(v);
  const bool positional = mag == 0 || (mag >= 1e-6 && mag < 1e21);

  char buf[48];
  size_t k = 0;
  if (negative) buf[k++] = '-';
  if (positional) {
    if (exp10 >= 0) {
      const size_t intDigits = static_cast<size_t>(exp10) + 1;
      for (size_t i = 0; i < intDigits; ++i) buf[k++] = i < nd ? digits[i] : '0';
      if (nd > intDigits) {
        buf[k++] = '.';
        for (size_t i = intDigits; i < nd; ++i) buf[k++] = digits[i];
      }
    } else {
      buf[k++] = '0';
      buf[k++] = '.';
      for (int i = -1; i > exp10; --i) buf[k++] = '0';
      for (size_t i = 0; i < nd; ++i) buf[k++] = digits[i];
    }
  } else {
    buf[k++] = digits[0];
    if (nd > 1) {
      buf[k++] = '.';
      for (size_t i = 1; i < nd; ++i) buf[k++] = digits[i];
    }
    buf[k++] = 'e';
    buf[k++] = exp10 < 0 ? '-' : '+';
    auto [e2, ec2] = std::to_chars(buf + k, buf + sizeof buf, exp10 < 0 ? -exp10 : exp10);
    (void)ec2;
    k = static_cast<size_t>(e2 - buf);
  }
  out.append(buf, k);
  return {};
}

std::string indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  size_t depth = 0;
  auto newline = [&](size_t level) {
    out += '\n';
    out.append(2 * level, ' ');
  };
  const size_t n = compact.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copy the whole string, escapes included, without looking inside.
        size_t j = i + 1;
        while (j < n && compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
        if (j > n) j = n;
        const size_t stop = j < n ? j + 1 : n;
        out.append(compact.data() + i, stop - i);
        i = stop - 1;
        break;
      }
      case '{':
      case '[': {
        out += c;
        size_t j = i + 1;
        while (j < n && (compact[j] == ' ' || compact[j] == '\t' || compact[j] == '\n' || compact[j] == '\r'))
          ++j;
        if (j < n && (compact[j] == '}' || compact[j] == ']')) {
          out += compact[j];  // an empty object or array stays together
          i = j;
        } else {
          newline(++depth);
        }
        break;
      }
      case '}':
      case ']':
        if (depth > 0) --depth;
        newline(depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;  // white space outside strings is replaced by the layout
      default:
        out += c;
        break;
    }
  }
  return out;
}

void Writer::key(std::string_view k) {
  if (needComma_) out_ += ',';
  // Keys are fixed ASCII names that need no escaping.
  out_ += '"';
  out_ += k;
  out_ += "\":";
  needComma_ = false;
}

void Writer::real(std::string_view k, double v) {
  key(k);
  if (!error_) {
    auto r = appendReal(out_, v);
    if (!r) error_ = r.error();
  }
  needComma_ = true;
}

}  // namespace orvek::json
