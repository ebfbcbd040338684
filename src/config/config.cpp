#include "config/config.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/file.h"
#include "config/scalars.h"
#include "config/yaml_reader.h"

// How the file is decoded:
// - The top level is a mapping (or nothing, or a lone null). Its keys are
//   compared by their text; any key given twice fails, ours or not. Keys other
//   than the settings are passed over with their whole value.
// - Null (empty, ~, null, Null, NULL written plainly, or tagged !!null) leaves
//   a field at zero.
// - Texts take any scalar as written; the other types as scalars.h says.
// - Only the first document is decoded; the rest of the text must still parse.
// - A syntax error anywhere is reported ahead of a wrong value.

namespace orvek::config {

namespace {

// Collections nested deeper than this below the top mapping are refused
// before the parser's own stacks grow without bound. Block collections cost
// the same per event at any depth (each level needs its own indentation in
// the text), so a valid document of ten thousand block levels still loads.
constexpr size_t kMaxNesting = 10000;
// Collections in brackets or braces are held to far fewer levels: the YAML
// reader walks every open flow level on every token, so each level deeper
// makes every token inside it dearer. Under this bound a token costs at most
// a few times what it costs at the top, whatever the text; no real
// configuration nests flow collections more than a handful of levels.
constexpr size_t kMaxFlowNesting = 64;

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
    {"spread", FieldType::Bool, nullptr, nullptr, nullptr, &Config::Spread},
    {"honor_retry_after", FieldType::Bool, nullptr, nullptr, nullptr, &Config::HonorRetryAfter},
};

const Field* findField(std::string_view key) {
  for (const Field& f : kFields)
    if (f.key == key) return &f;
  return nullptr;
}

template <typename T>
Result<void> assign(T& field, Result<T> value) {
  if (!value) return std::unexpected(value.error());
  field = *value;
  return {};
}

Result<void> setField(Config& cfg, const Field& f, const Node& node) {
  static constexpr std::string_view kAs[] = {kAsText, kAsInteger, kAsNumber, kAsBoolean};
  if (!node.scalar)
    return std::unexpected(cannotDecode(node.line, node.collection, kAs[static_cast<int>(f.type)], f.key));
  const Scalar& s = *node.scalar;
  if (isNull(s)) return {};  // the field keeps its zero

  switch (f.type) {
    case FieldType::Text:
      cfg.*f.text = s.value;
      return {};
    case FieldType::Int:
      return assign(cfg.*f.integer, decodeInteger(s, node.line, f.key));
    case FieldType::Real:
      return assign(cfg.*f.real, decodeReal(s, node.line, f.key));
    case FieldType::Bool:
      return assign(cfg.*f.boolean, decodeBoolean(s, node.line, f.key));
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
  Decoder(std::string_view text, Findings* findings) : reader_(text), findings_(findings) {}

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
      if (rest->type == YamlEvent::Type::DocumentStart)
        passedOver(IgnoredKey::Kind::kDocument, {}, rest->line);
    }
    if (findings_) findings_->decoded = cfg;
    if (deferred_) return std::unexpected(*deferred_);
    return cfg;
  }

 private:
  void passedOver(IgnoredKey::Kind kind, std::string key, size_t line) {
    if (findings_) findings_->ignored.push_back({kind, std::move(key), line});
  }

  // A fault of the content rather than of the syntax: the walk goes on, so
  // that broken syntax further down is what gets reported, and the first
  // such fault fails the decoding at the end. The check hears of each.
  void defer(Error e) {
    if (findings_ && findings_->faults.size() < Findings::kMaxFaults) {
      Findings::Fault f;
      f.problem = e.message;
      // "yaml: line N: problem"
      constexpr std::string_view kLine = "yaml: line ";
      if (std::string_view(f.problem).starts_with(kLine)) {
        const size_t colon = f.problem.find(": ", kLine.size());
        f.line = std::strtoul(f.problem.c_str() + kLine.size(), nullptr, 10);
        if (colon != std::string::npos) f.problem.erase(0, colon + 2);
      }
      findings_->faults.push_back(std::move(f));
    }
    if (!deferred_) deferred_ = std::move(e);
  }

  // Whether keys and values are still looked at: until the first fault,
  // after which the record is dropped, or for the check, to the end.
  bool looking() const { return !deferred_ || findings_ != nullptr; }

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
        if (ev->flow && ++flowDepth_ > kMaxFlowNesting)
          return std::unexpected(yamlError(ev->line, "flow collections nested deeper than " +
                                                         std::to_string(kMaxFlowNesting) + " levels"));
        break;
      case YamlEvent::Type::SequenceEnd:
      case YamlEvent::Type::MappingEnd:
        --depth_;
        // Everything inside a flow collection is in flow style too.
        if (flowDepth_ > 0) --flowDepth_;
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
      return std::unexpected(yamlError(ev.line, "unknown anchor " + quotedValue(ev.anchor)));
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
      if (key->scalar && looking()) {
        // YAML allows a key once per mapping, whether or not it is ours.
        auto [it, fresh] = seen.try_emplace(key->scalar->value, key->line);
        if (!fresh)
          defer(yamlError(key->line, "key " + quotedValue(key->scalar->value) +
                                         " given twice (first on line " + std::to_string(it->second) + ")"));
        else if (field = findField(key->scalar->value); !field)
          passedOver(IgnoredKey::Kind::kKey, key->scalar->value, key->line);
        else if (findings_)
          findings_->settingLines.emplace_back(key->scalar->value, key->line);
      } else if (!key->scalar && looking()) {
        passedOver(key->collection == "a list" ? IgnoredKey::Kind::kListKey : IgnoredKey::Kind::kMapKey, {},
                   key->line);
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
  Findings* findings_;
  std::unordered_map<std::string, Node> anchors_;
  size_t depth_ = 0;
  size_t flowDepth_ = 0;
  std::optional<Error> deferred_;
};

}  // namespace

size_t Findings::lineOf(std::string_view key) const {
  for (const auto& [k, line] : settingLines) {
    if (k == key) return line;
  }
  return 0;
}

Result<Config> decodeConfig(std::string_view text, Findings* findings) {
  return Decoder(text, findings).run();
}

Result<Config> loadConfig(const std::string& path, Findings* findings) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error().wrap("no se pudo leer " + path));
  auto cfg = decodeConfig(*text, findings);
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
