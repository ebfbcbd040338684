/*
 * Turns libyaml's event stream into YamlEvent values that own their strings. Each call of next()
 * parses one event, copies what the caller needs and releases libyaml's copy. When parsing stops,
 * parserError() reads the failure state left in the parser and gives it a line number, counting in
 * the text itself where libyaml has only an offset.
 */
#include "config/yaml_reader.h"

#include <algorithm>
#include <cstdio>

#include "config/config.h"

namespace orvek::config {

namespace {

// libyaml gives a null pointer for an absent anchor or tag, from which a std::string must not be
// built; it becomes the empty string.
std::string text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : ""; }

}  // namespace

// checkConfig finds the line number and the problem by this exact wording, so the two must change
// together.
Error yamlError(size_t line, std::string_view problem) {
  std::string msg = "yaml: line " + std::to_string(line) + ": ";
  msg += problem;
  return Error(std::move(msg));
}

// libyaml keeps a pointer to these bytes and reads them during next(); text_ stays for the line
// count in parserError().
YamlEventReader::YamlEventReader(std::string_view text) : text_(text) {
  yaml_parser_initialize(&parser_);
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
}

YamlEventReader::~YamlEventReader() { yaml_parser_delete(&parser_); }

Result<YamlEvent> YamlEventReader::next() {
  yaml_event_t ev;
  if (!yaml_parser_parse(&parser_, &ev)) return std::unexpected(parserError());

  YamlEvent out;
  out.line = ev.start_mark.line + 1;
  switch (ev.type) {
    case YAML_STREAM_START_EVENT:
      out.type = YamlEvent::Type::StreamStart;
      break;
    // Asked again after the end or after an error, libyaml succeeds with an empty event, so
    // callers must stop at the first error or they would take it for a normal end.
    case YAML_NO_EVENT:
    case YAML_STREAM_END_EVENT:
      out.type = YamlEvent::Type::StreamEnd;
      break;
    case YAML_DOCUMENT_START_EVENT:
      out.type = YamlEvent::Type::DocumentStart;
      break;
    case YAML_DOCUMENT_END_EVENT:
      out.type = YamlEvent::Type::DocumentEnd;
      break;
    case YAML_ALIAS_EVENT:
      out.type = YamlEvent::Type::Alias;
      out.anchor = text(ev.data.alias.anchor);
      break;
    case YAML_SCALAR_EVENT:
      out.type = YamlEvent::Type::Scalar;
      out.anchor = text(ev.data.scalar.anchor);
      out.tag = text(ev.data.scalar.tag);
      // Copied by length, since an escape such as "\0" can put a zero byte inside a scalar.
      out.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
      out.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      break;
    case YAML_SEQUENCE_START_EVENT:
      out.type = YamlEvent::Type::SequenceStart;
      out.anchor = text(ev.data.sequence_start.anchor);
      out.tag = text(ev.data.sequence_start.tag);
      out.flow = ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      break;
    case YAML_SEQUENCE_END_EVENT:
      out.type = YamlEvent::Type::SequenceEnd;
      break;
    case YAML_MAPPING_START_EVENT:
      out.type = YamlEvent::Type::MappingStart;
      out.anchor = text(ev.data.mapping_start.anchor);
      out.tag = text(ev.data.mapping_start.tag);
      out.flow = ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
      break;
    case YAML_MAPPING_END_EVENT:
      out.type = YamlEvent::Type::MappingEnd;
      break;
  }
  // Frees the buffers that the copies above were read from, so it has to come after the switch.
  yaml_event_delete(&ev);
  return out;
}

Error YamlEventReader::parserError() const {
  std::string problem = parser_.problem ? parser_.problem : "unknown parser error";
  size_t line = parser_.problem_mark.line + 1;
  if (parser_.error == YAML_READER_ERROR) {
    // The reader reports a byte offset, not a mark: count the lines before it.
    size_t end = std::min(parser_.problem_offset, text_.size());
    line = 1 + static_cast<size_t>(std::count(text_.begin(), text_.begin() + end, '\n'));
    // libyaml sets -1 when no single octet or character is to blame. The buffer holds the longest
    // case: three characters, eight hex digits and the final zero.
    if (parser_.problem_value != -1) {
      char octet[16];
      std::snprintf(octet, sizeof octet, " #x%02X", static_cast<unsigned>(parser_.problem_value));
      problem += octet;
    }
  } else if (parser_.context) {
    // The context names where the construct that failed began, which is the
    // line to look at when the problem is found only at the end of the text.
    problem += " (";
    problem += parser_.context;
    problem += " at line " + std::to_string(parser_.context_mark.line + 1) + ")";
  }
  return yamlError(line, problem);
}

std::string_view yamlLibraryVersion() { return yaml_get_version_string(); }

}  // namespace orvek::config
