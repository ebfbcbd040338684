// What the report tests send: a configuration for a server, and one
// heartbeat of a small record to it.
#pragma once

#include <string>
#include <utility>

#include "config/config.h"
#include "metrics/metricas.h"
#include "report/heartbeat.h"
#include "report/http_client.h"

namespace orvek::testing {

inline config::Config configFor(std::string apiUrl, std::string token = "tok") {
  config::Config cfg;
  cfg.APIURL = std::move(apiUrl);
  cfg.Token = std::move(token);
  return cfg;
}

// One heartbeat of a record that holds only a host name, with the settings
// handed in, or with the process's own (from the environment) without them.
inline Result<void> sendTo(const std::string& apiUrl, report::HttpOptions http) {
  metrics::Metricas m;
  m.Hostname = "web-1";
  return report::sendHeartbeat(configFor(apiUrl), m, "", std::move(http));
}
inline Result<void> sendTo(const std::string& apiUrl) {
  metrics::Metricas m;
  m.Hostname = "web-1";
  return report::sendHeartbeat(configFor(apiUrl), m, "");
}

}  // namespace orvek::testing
