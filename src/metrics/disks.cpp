// Placeholder sampler.
#include "metrics/samplers.h"

namespace orvek::metrics {
void sampleDisks(platform::StatsReader&, Metricas&) {}
}  // namespace orvek::metrics
