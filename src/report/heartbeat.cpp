// Placeholder: replaced by the real sender.
#include "report/heartbeat.h"

namespace orvek::report {
std::string encodeHeartbeat(const HeartbeatRequest&) { return {}; }
platform::Result<void> sendHeartbeat(const agent::Config&, const metrics::Metricas&, const std::string&) {
  return platform::fail("not implemented");
}
}  // namespace orvek::report
