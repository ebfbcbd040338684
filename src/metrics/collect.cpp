// Placeholder: replaced by the real driver.
#include "metrics/collect.h"

namespace orvek::metrics {
Metricas collectMetrics(platform::StatsReader&, platform::Clock&, const CollectOptions&) { return {}; }
std::string formatRFC3339UTC(std::chrono::system_clock::time_point) { return {}; }
}  // namespace orvek::metrics
