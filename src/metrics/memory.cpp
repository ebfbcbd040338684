// Placeholder sampler.
#include "metrics/samplers.h"

namespace orvek::metrics {
void sampleMemory(platform::StatsReader&, Metricas&) {}
void sampleSwap(platform::StatsReader&, Metricas&) {}
}  // namespace orvek::metrics
