// Placeholder: replaced by the real helpers.
#include "metrics/metricas.h"

namespace orvek::metrics {
double round2(double v) { return v; }
std::string uptimeStr(uint64_t) { return {}; }
}  // namespace orvek::metrics
