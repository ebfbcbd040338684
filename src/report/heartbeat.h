// The heartbeat: the cycle's record posted to APIURL + "/agent/heartbeat".
//
// The body is {"token":...,"metricas":...[,"renice_action":...]} where
// "metricas" holds the record's compact JSON text as a string. Only status
// 200 counts as success. The call blocks at most about 10 seconds.
#pragma once

#include <string>

#include "config/config.h"
#include "metrics/metricas.h"
#include "platform/error.h"

namespace orvek::report {

struct HeartbeatRequest {
  std::string Token;
  std::string Metricas;      // compact JSON text of the record
  std::string ReniceAction;  // left out of the body when empty
};

// The body's bytes.
[[nodiscard]] std::string encodeHeartbeat(const HeartbeatRequest& req);

// Error texts: parse "URL": reason; Post "URL": cause; API respondió N.
[[nodiscard]] platform::Result<void> sendHeartbeat(const config::Config& cfg, const metrics::Metricas& m,
                                                   const std::string& reniceAction);

}  // namespace orvek::report
