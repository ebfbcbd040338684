// Config, the run's settings, and loadConfig, which reads them from YAML.
//
// The record is made once at start-up and read, unchanged, by every cycle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace orvek::config {

struct Config {
  std::string APIURL;             // api_url
  std::string Token;              // token
  int64_t Interval = 0;           // interval, seconds
  bool Debug = false;             // debug
  double CPUThreshold = 0;        // cpu_threshold, percent
  bool ReniceEnabled = false;     // renice_enabled
  int64_t ReniceConsecutive = 0;  // renice_consecutive
};

// Reads the file at `path` and decodes it; applies the defaults (interval
// 30, cpu_threshold 90, renice_consecutive 2 when 0 or less). Errors:
// "no se pudo leer PATH: cause" and "config YAML inválido: cause".
[[nodiscard]] platform::Result<Config> loadConfig(const std::string& path);

// Decodes a YAML text into an all-zero Config, without defaults; the error is
// the YAML reader's message ("yaml: line 3: ...").
[[nodiscard]] platform::Result<Config> decodeConfig(std::string_view text);

// The record used when the file cannot be loaded but both options are given.
[[nodiscard]] Config optionsOnlyConfig(const std::string& apiURL, const std::string& token);

}  // namespace orvek::config
