// orvekctl check: the agent's loader, then what it made of the file.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "ctl/ctl.h"
#include "http/url.h"
#include "json/writer.h"
#include "logging/log_text.h"
#include "metrics/json.h"

namespace orvek::ctl {

namespace {

constexpr std::string_view kSettings[] = {"api_url",       "token",          "interval",          "debug",
                                          "cpu_threshold", "renice_enabled", "renice_consecutive"};

// Levenshtein distance, for a "did you mean" on a misspelt setting.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The setting a key was probably meant to be: the same letters in another
// case, or one within two edits (one for short keys); empty when none.
std::string_view nearestSetting(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view best;
  size_t bestDistance = 3;
  for (std::string_view s : kSettings) {
    const size_t d = editDistance(lower, s);
    const size_t allowed = s.size() <= 5 ? 1 : 2;
    if (d <= allowed && d < bestDistance) {
      best = s;
      bestDistance = d;
    }
  }
  return best;
}

std::string describe(const config::IgnoredKey& k) {
  using Kind = config::IgnoredKey::Kind;
  std::string text = "line " + std::to_string(k.line) + ": ";
  switch (k.kind) {
    case Kind::kKey: {
      text += "key \"" + logging::logText(k.key) + "\" is not a setting; the agent ignores it";
      if (std::string_view near = nearestSetting(k.key); !near.empty())
        text += " (did you mean \"" + std::string(near) + "\"?)";
      return text;
    }
    case Kind::kListKey:
      return text + "a key written as a list is not a setting; the agent ignores it";
    case Kind::kMapKey:
      return text + "a key written as a mapping is not a setting; the agent ignores it";
    case Kind::kDocument:
      return text + "a second document; the agent reads the first one only";
  }
  return text;
}

std::string settings(const config::Config& c) {
  // The shortest text that reads back as the same number.
  std::string real;
  if (!json::appendReal(real, c.CPUThreshold)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", c.CPUThreshold);
    real = buf;
  }
  std::string out;
  out += "api_url: " + logging::logText(http::redactUrlText(c.APIURL)) + "\n";
  out += std::string("token: ") + (c.Token.empty() ? "(empty)" : "(set, hidden)") + "\n";
  out += "interval: " + std::to_string(c.Interval) + "\n";
  out += std::string("debug: ") + (c.Debug ? "true" : "false") + "\n";
  out += std::string("cpu_threshold: ") + real + "\n";
  out += std::string("renice_enabled: ") + (c.ReniceEnabled ? "true" : "false") + "\n";
  out += "renice_consecutive: " + std::to_string(c.ReniceConsecutive) + "\n";
  return out;
}

}  // namespace

Outcome checkConfig(const std::string& path) {
  Outcome o;
  std::vector<config::IgnoredKey> ignored;
  auto loaded = config::loadConfig(path, &ignored);
  if (!loaded) {
    // The first line of the agent's own fatal entry.
    o.err = "Error cargando config: " + logging::logText(loaded.error().message) + "\n";
    o.status = 1;
    return o;
  }
  o.out = settings(*loaded);
  for (const auto& k : ignored) o.err += logging::logText(path) + ": " + describe(k) + "\n";
  if (loaded->APIURL.empty() || loaded->Token.empty()) {
    // What the agent says when it is started on this file alone, as the
    // unit starts it.
    o.err += "api_url y token son requeridos\n";
    o.status = 1;
  }
  if (!ignored.empty()) {
    o.err += logging::logText(path) + ": " + std::to_string(ignored.size()) +
             (ignored.size() == 1 ? " part" : " parts") + " of the file ignored by the agent\n";
    o.status = 1;
  }
  return o;
}

}  // namespace orvek::ctl
