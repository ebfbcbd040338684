// Config, the run's settings, and loadConfig, which reads them from YAML.
//
// The record is made once at start-up and read, unchanged, by every cycle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvek::config {

struct Config {
  std::string APIURL;             // api_url
  std::string Token;              // token
  int64_t Interval = 0;           // interval, seconds
  bool Debug = false;             // debug
  double CPUThreshold = 0;        // cpu_threshold, percent
  bool ReniceEnabled = false;     // renice_enabled
  int64_t ReniceConsecutive = 0;  // renice_consecutive
  bool Spread = false;            // spread: cycles at the host's own moment of the interval
  bool HonorRetryAfter = false;   // honor_retry_after: a 429 or 503 with Retry-After holds heartbeats
};

// What the decoding passed over: a key of the top mapping that is not one
// of the settings (with everything under it), or a document after the first.
struct IgnoredKey {
  enum class Kind {
    kKey,       // `key` holds the key's text
    kListKey,   // a key written as a list; `key` is empty
    kMapKey,    // a key written as a mapping; `key` is empty
    kDocument,  // a later document, ignored whole; `key` is empty
  };
  Kind kind = Kind::kKey;
  std::string key;
  size_t line = 0;  // from 1
};

// What a strict reading of a file finds beside the record, for the check:
// everything the decoding passed over, every fault of the content (not only
// the first, which the load fails with) up to kMaxFaults, and the line of
// each setting that the file gives.
struct Findings {
  static constexpr size_t kMaxFaults = 100;
  std::vector<IgnoredKey> ignored;
  struct Fault {
    size_t line = 0;      // from 1
    std::string problem;  // the reader's message without "yaml: line N: "
  };
  std::vector<Fault> faults;
  std::vector<std::pair<std::string, size_t>> settingLines;  // key, line, in the order of the text
  // The values that decoded, also when a fault drops the record (no
  // defaults applied).
  Config decoded;

  // The line of a setting's key; 0 when the file does not give it.
  [[nodiscard]] size_t lineOf(std::string_view key) const;
};

// Reads the file at `path` and decodes it; applies the defaults (interval
// 30, cpu_threshold 90, renice_consecutive 2 when 0 or less). Errors:
// "no se pudo leer PATH: cause" and "config YAML inválido: cause".
// When `findings` is given, it is filled in the order of the text; a
// syntax error ends the walk, so what follows it is not looked at.
[[nodiscard]] Result<Config> loadConfig(const std::string& path, Findings* findings = nullptr);

// Decodes a YAML text into an all-zero Config, without defaults; the error is
// the YAML reader's message ("yaml: line 3: ..."). `findings` as above.
[[nodiscard]] Result<Config> decodeConfig(std::string_view text, Findings* findings = nullptr);

// The record used when the file cannot be loaded but both options are given.
[[nodiscard]] Config optionsOnlyConfig(const std::string& apiURL, const std::string& token);

// The version of the YAML library the decoder runs on ("0.2.5").
[[nodiscard]] std::string_view yamlLibraryVersion();

}  // namespace orvek::config
