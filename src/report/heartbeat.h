// The heartbeat: the cycle's record posted to APIURL + "/agent/heartbeat".
//
// The body is {"token":...,"metricas":...[,"renice_action":...]} where
// "metricas" holds the record's compact JSON text as a string. Only status
// 200 counts as success. The call blocks at most about 10 seconds.
//
// The request goes through the HTTP facility (http_client.h) with the
// heartbeat's time limit, kHeartbeatTimeout, and the facility's other
// settings: the process's own (environmentHttpOptions) unless the caller
// hands in others. sendHeartbeat keeps nothing between calls.
#pragma once

#include <chrono>
#include <string>

#include "config/config.h"
#include "metrics/metricas.h"
#include "platform/error.h"
#include "report/http_client.h"

namespace orvek::report {

struct HeartbeatRequest {
  std::string Token;
  std::string Metricas;      // compact JSON text of the record
  std::string ReniceAction;  // left out of the body when empty
};

// The body's bytes.
[[nodiscard]] std::string encodeHeartbeat(const HeartbeatRequest& req);

inline constexpr std::chrono::seconds kHeartbeatTimeout{10};

// Error texts: parse "URL": reason; Post "URL": cause; API respondió N.
[[nodiscard]] platform::Result<void> sendHeartbeat(const config::Config& cfg, const metrics::Metricas& m,
                                                   const std::string& reniceAction);

// The same through a client with `http`'s proxies and trusted roots; the
// time limit is still kHeartbeatTimeout, whatever `http.timeout` says.
[[nodiscard]] platform::Result<void> sendHeartbeat(const config::Config& cfg, const metrics::Metricas& m,
                                                   const std::string& reniceAction, HttpOptions http);

}  // namespace orvek::report
