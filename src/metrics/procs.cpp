// Placeholder sampler.
#include "metrics/samplers.h"

namespace orvek::metrics {
void sampleTopProcs(platform::StatsReader&, Metricas&) {}
}  // namespace orvek::metrics
