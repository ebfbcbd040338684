// The heartbeat: the cycle's record posted to APIURL + "/agent/heartbeat".
//
// The body is {"token":...,"metricas":...[,"renice_action":...]} where
// "metricas" holds the record's compact JSON text as a string. Only status
// 200 counts as success. The call blocks at most about 10 seconds.
//
// The request goes through the HTTP facility (http_client.h) with the
// heartbeat's time limit, kHeartbeatTimeout, and the facility's other
// settings: the process's own (environmentHttpOptions) unless the caller
// hands in others. sendHeartbeat itself keeps nothing between calls: the
// record, body, request and client are made for the call and dropped when it
// returns. What outlives a call belongs to the caller's ConnectionPool (the
// connections kept between heartbeats) and to the facility (the proxy and
// trusted-roots settings, read once per process).
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "http/http_client.h"
#include "metrics/metricas.h"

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
[[nodiscard]] Result<void> sendHeartbeat(const config::Config& cfg, const metrics::Metricas& m,
                                         const std::string& reniceAction);

// The same through a client with `http`'s settings, its time limit
// included (the agent hands in kHeartbeatTimeout).
[[nodiscard]] Result<void> sendHeartbeat(const config::Config& cfg, const metrics::Metricas& m,
                                         const std::string& reniceAction, http::HttpOptions http);

}  // namespace orvek::report
