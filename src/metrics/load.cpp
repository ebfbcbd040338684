// Placeholder sampler.
#include "metrics/samplers.h"

namespace orvek::metrics {
void sampleLoad(platform::StatsReader&, Metricas&) {}
}  // namespace orvek::metrics
