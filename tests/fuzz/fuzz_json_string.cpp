// The JSON string writer over any bytes.
//
// Properties: the output is one JSON string that an independent parser
// (nlohmann::json) accepts and that decodes to the input with every byte
// that does not begin a well-formed UTF-8 sequence replaced by U+FFFD; it
// holds no raw control byte, no raw < > & and no raw U+2028/U+2029, and
// uses only the escapes of the writer's contract. Re-indenting a document
// that holds the string leaves the string as it was.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/writer.h"
#include "metrics/json.h"
#include "utf8_reference.h"

using orvek::fuzz::shown;

namespace {

nlohmann::json parsed(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    orvek::fuzz::broken("the output is JSON", std::string(e.what()) + " in " + shown(text));
  }
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The escapes that the writer's contract allows, checked on the raw text.
void checkEscapes(std::string_view out) {
  FUZZ_CHECK(out.size() >= 2 && out.front() == '"' && out.back() == '"', "the output is quoted");
  std::string_view body = out.substr(1, out.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    FUZZ_CHECK(c >= 0x20, "no raw control byte", shown(out));
    FUZZ_CHECK(c != '<' && c != '>' && c != '&', "no raw < > &", shown(out));
    FUZZ_CHECK(c != '"', "no raw quote inside", shown(out));
    if (c == 0xE2 && i + 2 < body.size() && static_cast<unsigned char>(body[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(body[i + 2]) == 0xA8 || static_cast<unsigned char>(body[i + 2]) == 0xA9))
      orvek::fuzz::broken("no raw U+2028 or U+2029", shown(out));
    if (c != '\\') continue;
    FUZZ_CHECK(i + 1 < body.size(), "an escape is complete", shown(out));
    const char e = body[++i];
    if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
    FUZZ_CHECK(e == 'u' && i + 4 < body.size() && isLowerHex(body[i + 1]) && isLowerHex(body[i + 2]) &&
                   isLowerHex(body[i + 3]) && isLowerHex(body[i + 4]),
               "only \\uXXXX in lower-case hex beside the short escapes", shown(out));
    const unsigned code = static_cast<unsigned>(std::stoul(std::string(body.substr(i + 1, 4)), nullptr, 16));
    i += 4;
    const bool shortForm = code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D;
    FUZZ_CHECK((code < 0x20 && !shortForm) || code == 0x3C || code == 0x3E || code == 0x26 ||
                   code == 0x2028 || code == 0x2029 || code == 0xFFFD,
               "a \\u escape only where the contract asks for one", shown(out));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = "prefix";
  orvek::json::appendString(out, in);
  FUZZ_CHECK(out.starts_with("prefix"), "the writer appends");
  const std::string str = out.substr(6);
  checkEscapes(str);

  const nlohmann::json j = parsed(str);
  FUZZ_CHECK(j.is_string(), "the output is a JSON string");
  const std::string want = orvek::fuzz::withReplacements(in);
  FUZZ_CHECK(j.get<std::string>() == want, "the string decodes to the input with U+FFFD replacements",
             "got " + shown(j.get<std::string>()) + " want " + shown(want));

  const std::string doc = "{\"a\":" + str + ",\"b\":[" + str + ",{}],\"c\":[]}";
  const std::string indented = orvek::json::indent(doc);
  FUZZ_CHECK(parsed(indented) == parsed(doc), "re-indenting keeps the document", shown(indented));
  return 0;
}
