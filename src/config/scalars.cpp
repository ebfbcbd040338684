#include "config/scalars.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <optional>

#include "base/ascii.h"
#include "config/yaml_reader.h"

namespace orvek::config {

namespace {

// The longest piece of a value quoted back in an error.
constexpr size_t kMaxQuoted = 64;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// How a scalar's type is decided: by its content when plain and untagged, by
// its tag otherwise; a quoted or block scalar without a tag is text.
enum class Typing { Implicit, Text, Int, Real, Bool, Null, Other };

Typing typing(const Scalar& s) {
  if (s.tag.empty()) return s.plain ? Typing::Implicit : Typing::Text;
  if (s.tag == "!") return Typing::Text;
  std::string_view tag(s.tag);
  if (!tag.starts_with(kTagPrefix)) return Typing::Other;
  tag.remove_prefix(kTagPrefix.size());
  if (tag == "str") return Typing::Text;
  if (tag == "int") return Typing::Int;
  if (tag == "float") return Typing::Real;
  if (tag == "bool") return Typing::Bool;
  if (tag == "null") return Typing::Null;
  return Typing::Other;
}

bool isNullWord(std::string_view v) {
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

}  // namespace

bool isNull(const Scalar& s) {
  Typing t = typing(s);
  return t == Typing::Null || (t == Typing::Implicit && isNullWord(s.value));
}

namespace {

// A word in lower case, Capitalised or UPPER case.
bool isWordInAnyCase(std::string_view v, std::string_view lower) {
  if (v.size() != lower.size() || v.empty()) return false;
  bool allLower = true, allUpper = true, capital = true;
  for (size_t i = 0; i < v.size(); ++i) {
    char l = lower[i];
    char u = static_cast<char>(l - 'a' + 'A');
    allLower = allLower && v[i] == l;
    allUpper = allUpper && v[i] == u;
    capital = capital && v[i] == (i == 0 ? u : l);
  }
  return allLower || allUpper || capital;
}

std::optional<bool> matchWords(std::string_view v, std::initializer_list<std::string_view> yes,
                               std::initializer_list<std::string_view> no) {
  for (auto w : yes)
    if (isWordInAnyCase(v, w)) return true;
  for (auto w : no)
    if (isWordInAnyCase(v, w)) return false;
  return std::nullopt;
}

// A run of digits of the given base, with '_' allowed between digits; the
// underscores are dropped into `clean`.
bool digitRun(std::string_view s, int base, std::string& clean) {
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  for (char c : s) {
    if (c == '_') continue;
    const int d = ascii::hexDigitValue(c);
    if (d < 0 || d >= base) return false;
    clean += c;
  }
  return true;
}

struct IntForm {
  bool inRange = false;
  int64_t value = 0;
  double approx = 0;  // the value as a real, also when out of range
};

// Integers: an optional sign, then decimal digits (leading zeros are still
// decimal), or 0x hexadecimal, 0o octal or 0b binary digits.
std::optional<IntForm> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  std::string digits;
  if (!digitRun(s, base, digits)) return std::nullopt;

  IntForm out;
  unsigned __int128 mag = 0;
  bool overflow = false;
  for (char c : digits) {
    const int d = ascii::hexDigitValue(c);
    out.approx = out.approx * base + d;
    if (!overflow) {
      mag = mag * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      overflow = mag > (static_cast<unsigned __int128>(1) << 64);
    }
  }
  if (base == 10) out.approx = std::strtod(digits.c_str(), nullptr);
  if (negative) out.approx = -out.approx;
  constexpr unsigned __int128 kMaxPositive = static_cast<unsigned __int128>(INT64_MAX);
  if (!overflow && (negative ? mag <= kMaxPositive + 1 : mag <= kMaxPositive)) {
    out.inRange = true;
    out.value = negative ? static_cast<int64_t>(-static_cast<__int128>(mag)) : static_cast<int64_t>(mag);
  }
  return out;
}

enum class RealStatus { Ok, Overflow };
struct RealForm {
  RealStatus status = RealStatus::Ok;
  double value = 0;
};

// Reals: an optional sign, digits with a fraction and/or an exponent
// (30.9, .5, 1., 1e3, 2.5E-1), and .inf, -.inf, .nan in any of the three cases.
std::optional<RealForm> parseReal(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return RealForm{RealStatus::Ok, std::nan("")};
  std::string clean;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    if (s.front() == '-') clean += '-';
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    double inf = HUGE_VAL;
    return RealForm{RealStatus::Ok, clean.empty() ? inf : -inf};
  }
  size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  if (dot == std::string_view::npos && e == std::string_view::npos) return std::nullopt;
  if (whole.empty() && frac.empty()) return std::nullopt;
  if (!whole.empty() && !digitRun(whole, 10, clean)) return std::nullopt;
  if (dot != std::string_view::npos) {
    clean += '.';
    if (!frac.empty() && !digitRun(frac, 10, clean)) return std::nullopt;
  }
  if (e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    clean += 'e';
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
      clean += exp.front();
      exp.remove_prefix(1);
    }
    if (exp.empty() || exp.find('_') != std::string_view::npos || !digitRun(exp, 10, clean))
      return std::nullopt;
  }
  double v = std::strtod(clean.c_str(), nullptr);
  if (std::isinf(v)) return RealForm{RealStatus::Overflow, v};
  return RealForm{RealStatus::Ok, v};
}

}  // namespace

Result<int64_t> decodeInteger(const Scalar& s, size_t line, std::string_view key) {
  Typing t = typing(s);
  auto bad = [&] { return std::unexpected(cannotDecode(line, describe(s), kAsInteger, key)); };
  if (t != Typing::Implicit && t != Typing::Int && t != Typing::Real) return bad();
  auto outOfRange = [&] {
    return std::unexpected(yamlError(line, quotedValue(s.value) + " is out of range for " + std::string(key) +
                                               " (a signed 64-bit integer)"));
  };
  if (auto i = parseInt(s.value)) {
    if (!i->inRange) return outOfRange();
    return i->value;
  }
  if (t == Typing::Int) return bad();
  auto r = parseReal(s.value);
  if (!r || std::isnan(r->value)) return bad();
  // Cut toward zero; 2^63 itself is already out of range.
  double whole = std::trunc(r->value);
  if (r->status == RealStatus::Overflow || !(whole >= -0x1p63 && whole < 0x1p63)) return outOfRange();
  return static_cast<int64_t>(whole);
}

Result<double> decodeReal(const Scalar& s, size_t line, std::string_view key) {
  Typing t = typing(s);
  auto bad = [&] { return std::unexpected(cannotDecode(line, describe(s), kAsNumber, key)); };
  if (t != Typing::Implicit && t != Typing::Int && t != Typing::Real) return bad();
  auto outOfRange = [&] {
    return std::unexpected(
        yamlError(line, quotedValue(s.value) + " is out of range for " + std::string(key)));
  };
  if (auto i = parseInt(s.value)) {
    if (std::isinf(i->approx)) return outOfRange();
    return i->inRange ? static_cast<double>(i->value) : i->approx;
  }
  if (t == Typing::Int) return bad();
  auto r = parseReal(s.value);
  // A NaN threshold would never count as high, turning the response off
  // without a word: refuse it. An infinite one is a clear "never".
  if (!r || std::isnan(r->value)) return bad();
  if (r->status == RealStatus::Overflow) return outOfRange();
  return r->value;
}

Result<bool> decodeBoolean(const Scalar& s, size_t line, std::string_view key) {
  Typing t = typing(s);
  auto bad = [&] { return std::unexpected(cannotDecode(line, describe(s), kAsBoolean, key)); };
  std::optional<bool> b;
  // true and false are booleans only when written plainly (or tagged as
  // such); the YAML 1.1 words count in any style.
  if (t == Typing::Implicit || t == Typing::Bool) b = matchWords(s.value, {"true"}, {"false"});
  if (!b && (t == Typing::Implicit || t == Typing::Bool || t == Typing::Text))
    b = matchWords(s.value, {"y", "yes", "on"}, {"n", "no", "off"});
  if (!b) return bad();
  return *b;
}

// A value quoted for an error: escaped so that it stays on one line, and cut.
std::string quotedValue(std::string_view v) {
  std::string out = "\"";
  size_t n = 0;
  for (unsigned char c : v) {
    if (n++ == kMaxQuoted) {
      out += "...";
      break;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (ascii::isControl(c)) {
      ascii::appendControlEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string describe(const Scalar& s) {
  if (!s.tag.empty()) {
    std::string tag = s.tag.starts_with(kTagPrefix) ? "!!" + s.tag.substr(kTagPrefix.size()) : s.tag;
    return tag + " " + quotedValue(s.value);
  }
  return s.plain ? quotedValue(s.value) : "quoted " + quotedValue(s.value);
}

Error cannotDecode(size_t line, const std::string& what, std::string_view as, std::string_view key) {
  return yamlError(line, "cannot decode " + what + " as " + std::string(as) + " for " + std::string(key));
}

}  // namespace orvek::config
