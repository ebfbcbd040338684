#include "config/config.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>

#include "config/yaml_reader.h"
#include "platform/file.h"

// How the file is decoded:
// - The top level is a mapping (or nothing, or a lone null). Its keys are
//   compared by their text; any key given twice fails, ours or not. Keys other
//   than the seven are passed over with their whole value.
// - Null (empty, ~, null, Null, NULL written plainly, or tagged !!null) leaves
//   a field at zero.
// - Texts take any scalar as written. Integers take, written plainly, decimal
//   digits (leading zeros stay decimal), 0x, 0o or 0b digits, with an optional
//   sign and '_' between digits, or a real cut toward zero; the threshold takes
//   the same numbers and .inf/-.inf, but not .nan. Booleans take plain true and
//   false and, quoted or not, y, yes, on, n, no, off, each in lower, Capitalised
//   or UPPER case. Explicit !!int, !!float, !!bool, !!null and !!str tags are
//   honoured.
// - Only the first document is decoded; the rest of the text must still parse.
// - A syntax error anywhere is reported ahead of a wrong value.

namespace orvek::config {

namespace {

using platform::Error;
using platform::Result;

// Collections nested deeper than this below the top mapping are refused
// before the parser's own stacks grow without bound. The YAML reader spends
// time in proportion to the depth on every token inside brackets, so the
// limit also bounds the cost of a large file; no real configuration comes
// near it, and a valid document of ten thousand levels still loads.
constexpr size_t kMaxNesting = 10000;
// The longest piece of a value quoted back in an error.
constexpr size_t kMaxQuoted = 64;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// ---- Scalars and their types ------------------------------------------------

struct Scalar {
  std::string value;
  std::string tag;
  bool plain = false;
};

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

bool isNull(const Scalar& s) {
  Typing t = typing(s);
  return t == Typing::Null || (t == Typing::Implicit && isNullWord(s.value));
}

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
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    if (d >= base) return false;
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
    int d = (c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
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

// ---- Messages -----------------------------------------------------------------

// A value quoted for an error: escaped so that it stays on one line, and cut.
std::string quoted(std::string_view v) {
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
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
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
    return tag + " " + quoted(s.value);
  }
  return s.plain ? quoted(s.value) : "quoted " + quoted(s.value);
}

Error cannotDecode(size_t line, const std::string& what, std::string_view as, std::string_view key) {
  return yamlError(line, "cannot decode " + what + " as " + std::string(as) + " for " + std::string(key));
}

// ---- Nodes --------------------------------------------------------------------

// What a value turned out to be once an alias is followed: a scalar, or a
// collection that has already been passed over. An alias shares its
// anchor's scalar rather than copying it, so that a long anchored text named
// by a great many aliases costs one copy, not one per alias.
struct Node {
  std::shared_ptr<const Scalar> scalar;
  std::string collection;  // "a list" or "a mapping" when not a scalar
  size_t line = 0;
};

enum class FieldType { Text, Int, Real, Bool };

struct Field {
  std::string_view key;
  FieldType type;
  std::string Config::*text = nullptr;
  int64_t Config::*integer = nullptr;
  double Config::*real = nullptr;
  bool Config::*boolean = nullptr;
};

const Field kFields[] = {
    {"api_url", FieldType::Text, &Config::APIURL},
    {"token", FieldType::Text, &Config::Token},
    {"interval", FieldType::Int, nullptr, &Config::Interval},
    {"debug", FieldType::Bool, nullptr, nullptr, nullptr, &Config::Debug},
    {"cpu_threshold", FieldType::Real, nullptr, nullptr, &Config::CPUThreshold},
    {"renice_enabled", FieldType::Bool, nullptr, nullptr, nullptr, &Config::ReniceEnabled},
    {"renice_consecutive", FieldType::Int, nullptr, &Config::ReniceConsecutive},
};

const Field* findField(std::string_view key) {
  for (const Field& f : kFields)
    if (f.key == key) return &f;
  return nullptr;
}

Result<void> setField(Config& cfg, const Field& f, const Node& node) {
  static constexpr std::string_view kAs[] = {"a text", "an integer", "a number", "a boolean"};
  std::string_view as = kAs[static_cast<int>(f.type)];
  if (!node.scalar) return std::unexpected(cannotDecode(node.line, node.collection, as, f.key));
  const Scalar& s = *node.scalar;
  if (isNull(s)) return {};  // the field keeps its zero
  Typing t = typing(s);
  auto bad = [&] { return std::unexpected(cannotDecode(node.line, describe(s), as, f.key)); };

  switch (f.type) {
    case FieldType::Text:
      cfg.*f.text = s.value;
      return {};

    case FieldType::Int: {
      if (t != Typing::Implicit && t != Typing::Int && t != Typing::Real) return bad();
      auto outOfRange = [&] {
        return std::unexpected(yamlError(node.line, quoted(s.value) + " is out of range for " +
                                                        std::string(f.key) + " (a signed 64-bit integer)"));
      };
      if (auto i = parseInt(s.value)) {
        if (!i->inRange) return outOfRange();
        cfg.*f.integer = i->value;
        return {};
      }
      if (t == Typing::Int) return bad();
      auto r = parseReal(s.value);
      if (!r || std::isnan(r->value)) return bad();
      // Cut toward zero; 2^63 itself is already out of range.
      double whole = std::trunc(r->value);
      if (r->status == RealStatus::Overflow || !(whole >= -0x1p63 && whole < 0x1p63)) return outOfRange();
      cfg.*f.integer = static_cast<int64_t>(whole);
      return {};
    }

    case FieldType::Real: {
      if (t != Typing::Implicit && t != Typing::Int && t != Typing::Real) return bad();
      auto outOfRange = [&] {
        return std::unexpected(
            yamlError(node.line, quoted(s.value) + " is out of range for " + std::string(f.key)));
      };
      if (auto i = parseInt(s.value)) {
        if (std::isinf(i->approx)) return outOfRange();
        cfg.*f.real = i->inRange ? static_cast<double>(i->value) : i->approx;
        return {};
      }
      if (t == Typing::Int) return bad();
      auto r = parseReal(s.value);
      // A NaN threshold would never count as high, turning the response off
      // without a word: refuse it. An infinite one is a clear "never".
      if (!r || std::isnan(r->value)) return bad();
      if (r->status == RealStatus::Overflow) return outOfRange();
      cfg.*f.real = r->value;
      return {};
    }

    case FieldType::Bool: {
      std::optional<bool> b;
      // true and false are booleans only when written plainly (or tagged as
      // such); the YAML 1.1 words count in any style.
      if (t == Typing::Implicit || t == Typing::Bool) b = matchWords(s.value, {"true"}, {"false"});
      if (!b && (t == Typing::Implicit || t == Typing::Bool || t == Typing::Text))
        b = matchWords(s.value, {"y", "yes", "on"}, {"n", "no", "off"});
      if (!b) return bad();
      cfg.*f.boolean = *b;
      return {};
    }
  }
  return {};
}

// ---- The walk -----------------------------------------------------------------

// Walks the events of the first document: the top mapping and its direct
// values only. Ignored subtrees are passed over with a depth count, never by
// recursion; anchors are remembered so that aliases resolve without being
// expanded.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : reader_(text) {}

  Result<Config> run() {
    Config cfg;
    auto ev = next();
    if (!ev) return std::unexpected(ev.error());
    ev = next();  // DocumentStart or StreamEnd
    if (!ev) return std::unexpected(ev.error());
    if (ev->type == YamlEvent::Type::StreamEnd) return cfg;  // no document at all

    auto root = next();
    if (!root) return std::unexpected(root.error());
    if (root->type == YamlEvent::Type::MappingStart) {
      remember(*root);
      if (auto r = decodeMapping(cfg); !r) return std::unexpected(r.error());
    } else {
      auto node = readNode(*root);
      if (!node) return std::unexpected(node.error());
      if (!node->scalar)
        defer(yamlError(node->line, "the top level must be a mapping, not " + node->collection));
      else if (!isNull(*node->scalar))
        defer(yamlError(node->line,
                        "the top level must be a mapping, not the value " + describe(*node->scalar)));
    }

    // Only the first document is decoded, but the rest of the text must
    // still be well-formed YAML.
    anchors_.clear();
    for (;;) {
      auto rest = next();
      if (!rest) return std::unexpected(rest.error());
      if (rest->type == YamlEvent::Type::StreamEnd) break;
    }
    if (deferred_) return std::unexpected(*deferred_);
    return cfg;
  }

 private:
  // A fault of the content rather than of the syntax: the walk goes on, so
  // that broken syntax further down is what gets reported, and the first
  // such fault fails the decoding at the end.
  void defer(Error e) {
    if (!deferred_) deferred_ = std::move(e);
  }

  // The next event, refusing documents nested too deep.
  Result<YamlEvent> next() {
    auto ev = reader_.next();
    if (!ev) return ev;
    switch (ev->type) {
      case YamlEvent::Type::SequenceStart:
      case YamlEvent::Type::MappingStart:
        // depth_ counts the top mapping too.
        if (++depth_ > kMaxNesting + 1)
          return std::unexpected(
              yamlError(ev->line, "nesting deeper than " + std::to_string(kMaxNesting) + " levels"));
        break;
      case YamlEvent::Type::SequenceEnd:
      case YamlEvent::Type::MappingEnd:
        --depth_;
        break;
      default:
        break;
    }
    return ev;
  }

  void remember(const YamlEvent& ev) {
    if (ev.anchor.empty()) return;
    Node n;
    n.line = ev.line;
    if (ev.type == YamlEvent::Type::Scalar)
      n.scalar = std::make_shared<const Scalar>(Scalar{ev.value, ev.tag, ev.plain});
    else
      n.collection = ev.type == YamlEvent::Type::SequenceStart ? "a list" : "a mapping";
    anchors_[ev.anchor] = std::move(n);  // a later anchor of the same name wins
  }

  Result<Node> resolveAlias(const YamlEvent& ev) {
    auto it = anchors_.find(ev.anchor);
    if (it == anchors_.end())
      return std::unexpected(yamlError(ev.line, "unknown anchor " + quoted(ev.anchor)));
    Node n = it->second;
    n.line = ev.line;
    return n;
  }

  // Reads the node that starts with `first`, passing over a collection whole.
  Result<Node> readNode(const YamlEvent& first) {
    switch (first.type) {
      case YamlEvent::Type::Scalar:
        remember(first);
        return Node{
            std::make_shared<const Scalar>(Scalar{first.value, first.tag, first.plain}), {}, first.line};
      case YamlEvent::Type::Alias:
        return resolveAlias(first);
      case YamlEvent::Type::SequenceStart:
      case YamlEvent::Type::MappingStart: {
        remember(first);
        Node n{nullptr, first.type == YamlEvent::Type::SequenceStart ? "a list" : "a mapping", first.line};
        size_t open = 1;
        while (open > 0) {
          auto ev = next();
          if (!ev) return std::unexpected(ev.error());
          switch (ev->type) {
            case YamlEvent::Type::SequenceStart:
            case YamlEvent::Type::MappingStart:
              remember(*ev);
              ++open;
              break;
            case YamlEvent::Type::SequenceEnd:
            case YamlEvent::Type::MappingEnd:
              --open;
              break;
            case YamlEvent::Type::Scalar:
              remember(*ev);
              break;
            case YamlEvent::Type::Alias:
              if (auto a = resolveAlias(*ev); !a) return std::unexpected(a.error());
              break;
            default:
              return std::unexpected(yamlError(ev->line, "unexpected end of a collection"));
          }
        }
        return n;
      }
      default:
        return std::unexpected(yamlError(first.line, "expected a value"));
    }
  }

  Result<void> decodeMapping(Config& cfg) {
    std::unordered_map<std::string, size_t> seen;  // key text -> line
    for (;;) {
      auto keyEv = next();
      if (!keyEv) return std::unexpected(keyEv.error());
      if (keyEv->type == YamlEvent::Type::MappingEnd) return {};
      auto key = readNode(*keyEv);
      if (!key) return std::unexpected(key.error());

      // Once a fault is found the record is dropped: the rest is only
      // walked for its syntax, and no key or value is looked at or copied
      // any more (a key named by aliases again and again stays cheap).
      const Field* field = nullptr;
      if (key->scalar && !deferred_) {
        // YAML allows a key once per mapping, whether or not it is ours.
        auto [it, fresh] = seen.try_emplace(key->scalar->value, key->line);
        if (!fresh)
          defer(yamlError(key->line, "key " + quoted(key->scalar->value) + " given twice (first on line " +
                                         std::to_string(it->second) + ")"));
        else
          field = findField(key->scalar->value);
      }

      auto valueEv = next();
      if (!valueEv) return std::unexpected(valueEv.error());
      auto value = readNode(*valueEv);
      if (!value) return std::unexpected(value.error());
      if (field)
        if (auto r = setField(cfg, *field, *value); !r) defer(r.error());
    }
  }

  YamlEventReader reader_;
  std::unordered_map<std::string, Node> anchors_;
  size_t depth_ = 0;
  std::optional<Error> deferred_;
};

}  // namespace

Result<Config> decodeConfig(std::string_view text) { return Decoder(text).run(); }

Result<Config> loadConfig(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return std::unexpected(text.error().wrap("no se pudo leer " + path));
  auto cfg = decodeConfig(*text);
  if (!cfg) return std::unexpected(cfg.error().wrap("config YAML inválido"));
  if (cfg->Interval <= 0) cfg->Interval = 30;
  if (cfg->CPUThreshold <= 0) cfg->CPUThreshold = 90;
  if (cfg->ReniceConsecutive <= 0) cfg->ReniceConsecutive = 2;
  return cfg;
}

Config optionsOnlyConfig(const std::string& apiURL, const std::string& token) {
  Config c;
  c.APIURL = apiURL;
  c.Token = token;
  c.Interval = 30;
  return c;
}

}  // namespace orvek::config
