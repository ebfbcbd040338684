// Placeholder: replaced by the real loader.
#include "main/config.h"

namespace orvek::agent {
platform::Result<Config> loadConfig(const std::string&) { return platform::fail("not implemented"); }
platform::Result<Config> decodeConfig(std::string_view) { return platform::fail("not implemented"); }
// runAgent falls back to this when loadConfig fails and both options are non-empty.
Config optionsOnlyConfig(const std::string& apiURL, const std::string& token) {
  Config c;
  c.APIURL = apiURL;
  c.Token = token;
  // In seconds: runAgent multiplies by 1'000'000'000, giving Ticker a period of 30'000'000'000 ns.
  c.Interval = 30;
  return c;
}
}  // namespace orvek::agent
