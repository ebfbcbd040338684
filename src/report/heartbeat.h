// The heartbeat: the cycle's record posted to APIURL + "/agent/heartbeat" as
// {"token":...,"metricas":...[,"renice_action":...]}, where "metricas" holds
// the record's compact JSON text as a string. Only status 200 counts as
// success. The post goes through the HTTP client (http/http_client.h) with
// kHeartbeatTimeout and the process's settings unless the caller hands in
// others; nothing outlives a call but what the caller's ConnectionPool keeps.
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

// What the server's final answer said, beyond the result: its status and
// its Retry-After header as sent (empty when none). Left as it is when no
// answer came.
struct HeartbeatAnswer {
  int status = 0;
  std::string retryAfter;
};

// The same through a client with `http`'s settings, its time limit
// included (the agent hands in kHeartbeatTimeout), handing the final
// answer to `answer` when given.
[[nodiscard]] Result<void> sendHeartbeat(const config::Config& cfg, const metrics::Metricas& m,
                                         const std::string& reniceAction, http::HttpOptions http,
                                         HeartbeatAnswer* answer = nullptr);

// The same for a record already in its compact JSON text (metrics::toJson),
// as a process that holds the token but not the record sends it.
[[nodiscard]] Result<void> sendHeartbeatText(const config::Config& cfg, std::string metricasJson,
                                             const std::string& reniceAction, http::HttpOptions http,
                                             HeartbeatAnswer* answer = nullptr);

}  // namespace orvek::report
