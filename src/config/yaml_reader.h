// YamlEventReader, a forward-only walk over one YAML text, one event at a
// time, on libyaml's event parser.
//
// Nothing is built in memory: the caller sees each node as it is parsed, so
// it can keep what it needs and pass over the rest without recursion. The
// reader does not resolve aliases (events carry the anchor names) and does
// not limit nesting; both are the caller's job. Every error it returns has the
// form "yaml: line N: problem", N counted from 1, and ends the walk.
// The text must outlive the reader. Not copyable; one thread at a time.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvek::config {

struct YamlEvent {
  enum class Type {
    StreamStart,
    StreamEnd,
    DocumentStart,
    DocumentEnd,
    Scalar,
    Alias,
    SequenceStart,
    SequenceEnd,
    MappingStart,
    MappingEnd,
  };
  Type type = Type::StreamEnd;
  size_t line = 0;     // where the event starts, from 1
  std::string anchor;  // the anchor a node defines, or the one an alias names
  std::string tag;     // explicit tag, expanded ("tag:yaml.org,2002:int"); empty when none
  std::string value;   // scalar content, escapes and folding applied
  bool plain = false;  // a scalar written without quotes or block indicator
  bool flow = false;   // a collection written in brackets or braces
};

class YamlEventReader {
 public:
  explicit YamlEventReader(std::string_view text);
  ~YamlEventReader();
  YamlEventReader(const YamlEventReader&) = delete;
  YamlEventReader& operator=(const YamlEventReader&) = delete;

  // The next event; after StreamEnd or an error there are no more.
  [[nodiscard]] Result<YamlEvent> next();

 private:
  [[nodiscard]] Error parserError() const;

  std::string_view text_;
  yaml_parser_t parser_;
};

// "yaml: line N: problem".
[[nodiscard]] Error yamlError(size_t line, std::string_view problem);

}  // namespace orvek::config
