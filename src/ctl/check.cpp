// orvekctl check: the agent's loader, then what it made of the file.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "config/config.h"
#include "ctl/ctl.h"
#include "http/http_client.h"
#include "http/url.h"
#include "json/writer.h"
#include "logging/log_text.h"
#include "metrics/json.h"

namespace orvek::ctl {

namespace {

constexpr std::string_view kSettings[] = {
    "api_url",          "token",          "interval",           "debug",
    "cpu_threshold",    "renice_enabled", "renice_consecutive", "spread",
    "honor_retry_after"};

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
  switch (k.kind) {
    case Kind::kKey: {
      std::string text = "key \"" + logging::logText(k.key) + "\" is not a setting; the agent ignores it";
      if (std::string_view near = nearestSetting(k.key); !near.empty())
        text += " (did you mean \"" + std::string(near) + "\"?)";
      return text;
    }
    case Kind::kListKey:
      return "a key written as a list is not a setting; the agent ignores it";
    case Kind::kMapKey:
      return "a key written as a mapping is not a setting; the agent ignores it";
    case Kind::kDocument:
      return "a second document; the agent reads the first one only";
  }
  return {};
}

// Whether a host is one of the names kept for examples and for names that
// must never resolve (example.com, .net and .org with their sub-domains,
// .example, .invalid): a placeholder, never an API server.
bool placeholderHost(std::string host) {
  host = ascii::toLower(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  auto under = [&](std::string_view domain) {
    return host == domain || host.ends_with("." + std::string(domain));
  };
  return under("example.com") || under("example.net") || under("example.org") || under("example") ||
         under("invalid");
}

// A token that was never meant to be kept.
bool placeholderToken(std::string token) {
  token = ascii::toLower(token);
  return token == "change-me" || token == "changeme" || token == "change_me";
}

// Why every heartbeat to `apiURL` fails before anything is sent, as the
// client finds it: the URL does not parse, or it names no usable scheme or
// host. Empty when neither.
std::string urlProblem(const std::string& apiURL) {
  auto url = http::splitUrl(apiURL);
  std::string problem = url ? http::requestProblem(*url) : url.error();
  if (problem.empty()) return problem;
  // Written without its scheme: say where the scheme goes.
  if (!url || url->scheme.empty()) {
    problem += " (a URL starts with its scheme: https://" + http::redactUrlText(apiURL) + ")";
  }
  return problem;
}

// One line of the report, where it belongs in the file.
struct Finding {
  size_t line = 0;  // 0: of the file as a whole
  std::string text;
};

// What the file leaves to set or holds as a placeholder, from the record the
// agent would run with.
void settingFindings(const config::Config& c, const config::Findings& f, bool loaded,
                     std::vector<Finding>& out) {
  const size_t urlLine = f.lineOf("api_url"), tokenLine = f.lineOf("token");
  if (c.APIURL.empty()) {
    if (loaded)
      out.push_back({urlLine, std::string("api_url is ") + (urlLine ? "empty" : "not set") +
                                  ": set the base URL of the API server (https://HOST)"});
  } else if (std::string problem = urlProblem(c.APIURL); !problem.empty()) {
    out.push_back({urlLine, "api_url \"" + logging::logText(http::redactUrlText(c.APIURL)) +
                                "\": every heartbeat would fail: " + logging::logText(problem)});
  } else if (auto url = http::splitUrl(c.APIURL); url && placeholderHost(url->host)) {
    out.push_back({urlLine, "api_url \"" + logging::logText(http::redactUrlText(c.APIURL)) +
                                "\" names a placeholder host (" + logging::logText(url->host) +
                                "): set the API server's own name"});
  }
  if (c.Token.empty()) {
    if (loaded)
      out.push_back({tokenLine, std::string("token is ") + (tokenLine ? "empty" : "not set") +
                                    ": set the agent's token, which the API server gives"});
  } else if (placeholderToken(c.Token)) {
    out.push_back({tokenLine, "token is a placeholder (" + logging::logText(c.Token) +
                                  "): set the agent's token, which the API server gives"});
  }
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
  config::Findings findings;
  auto loaded = config::loadConfig(path, &findings);
  std::vector<Finding> found;
  for (const auto& fault : findings.faults) found.push_back({fault.line, logging::logText(fault.problem)});
  for (const auto& k : findings.ignored) found.push_back({k.line, describe(k)});
  if (!loaded) {
    // A syntax error ends the walk and is not among the faults of content.
    config::Findings::Fault last;
    const std::string& why = loaded.error().message;
    constexpr std::string_view kYaml = "config YAML inválido: yaml: line ";
    if (std::string_view(why).starts_with(kYaml)) {
      const size_t colon = why.find(": ", kYaml.size());
      last.line = std::strtoul(why.c_str() + kYaml.size(), nullptr, 10);
      if (colon != std::string::npos) last.problem = why.substr(colon + 2);
      const bool known = std::any_of(findings.faults.begin(), findings.faults.end(), [&](const auto& f) {
        return f.line == last.line && f.problem == last.problem;
      });
      if (!known && !last.problem.empty()) found.push_back({last.line, logging::logText(last.problem)});
    }
    // What did decode may still be a placeholder or a URL that fails.
    settingFindings(findings.decoded, findings, false, found);
  } else {
    o.out = settings(*loaded);
    o.out += fleetSettings(*loaded);
    settingFindings(*loaded, findings, true, found);
  }
  std::stable_sort(found.begin(), found.end(), [](const Finding& a, const Finding& b) {
    return (a.line == 0 ? SIZE_MAX : a.line) < (b.line == 0 ? SIZE_MAX : b.line);
  });
  const std::string file = logging::logText(path) + ": ";
  for (const auto& f : found) {
    o.err += file + (f.line ? "line " + std::to_string(f.line) + ": " : "") + f.text + "\n";
  }
  if (!findings.ignored.empty()) {
    o.err += file + std::to_string(findings.ignored.size()) +
             (findings.ignored.size() == 1 ? " part" : " parts") + " of the file ignored by the agent\n";
  }
  // Last, what the agent itself says when it is started on this file alone,
  // as the unit starts it.
  if (!loaded) {
    o.err += file +
             "the agent stops with: Error cargando config: " + logging::logText(loaded.error().message) +
             "\n";
  } else if (loaded->APIURL.empty() || loaded->Token.empty()) {
    o.err += file + "the agent stops with: api_url y token son requeridos\n";
  }
  if (!found.empty() || !findings.ignored.empty() || !loaded) o.status = 1;
  return o;
}

}  // namespace orvek::ctl
