// The configuration decoder over any text.
//
// Properties: it never crashes, leaks or runs away on hostile YAML (deep
// nesting, aliases, garbage); every error has the reader's "yaml: line N: "
// form; and a record it decodes, written back as a plain YAML document,
// decodes to the same record.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"
#include "utf8_reference.h"

using orvek::config::Config;
using orvek::config::decodeConfig;

namespace {

// A YAML double-quoted scalar that reads back as exactly `s`.
std::optional<std::string> yamlQuoted(std::string_view s) {
  auto cps = orvek::fuzz::decodeUtf8(s);
  if (!cps) return std::nullopt;
  std::string out = "\"";
  for (char32_t cp : *cps) {
    if (cp >= 0x20 && cp < 0x7F && cp != '"' && cp != '\\') {
      out += static_cast<char>(cp);
      continue;
    }
    char buf[16];
    if (cp < 0x100)
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
    else if (cp < 0x10000)
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
    else
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(cp));
    out += buf;
  }
  out += '"';
  return out;
}

std::string yamlReal(double v) {
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

bool same(const Config& a, const Config& b) {
  return a.APIURL == b.APIURL && a.Token == b.Token && a.Interval == b.Interval && a.Debug == b.Debug &&
         a.CPUThreshold == b.CPUThreshold && a.ReniceEnabled == b.ReniceEnabled &&
         a.ReniceConsecutive == b.ReniceConsecutive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = decodeConfig(text);
  if (!cfg) {
    FUZZ_CHECK(cfg.error().message.starts_with("yaml: line "), "errors have the reader's form",
               orvek::fuzz::shown(cfg.error().message));
    return 0;
  }
  FUZZ_CHECK(!std::isnan(cfg->CPUThreshold), "the threshold is never NaN");

  auto url = yamlQuoted(cfg->APIURL);
  auto token = yamlQuoted(cfg->Token);
  FUZZ_CHECK(url && token, "decoded texts are UTF-8");
  const std::string back =
      "api_url: " + *url + "\ntoken: " + *token + "\ninterval: " + std::to_string(cfg->Interval) +
      "\ndebug: " + (cfg->Debug ? "true" : "false") + "\ncpu_threshold: " + yamlReal(cfg->CPUThreshold) +
      "\nrenice_enabled: " + (cfg->ReniceEnabled ? "true" : "false") +
      "\nrenice_consecutive: " + std::to_string(cfg->ReniceConsecutive) + "\n";
  auto again = decodeConfig(back);
  FUZZ_CHECK(again.has_value(), "a written-back record decodes",
             again ? "" : orvek::fuzz::shown(again.error().message) + " in " + orvek::fuzz::shown(back));
  FUZZ_CHECK(same(*cfg, *again), "a written-back record decodes to itself", orvek::fuzz::shown(back));
  return 0;
}
