// Placeholder sampler.
#include "metrics/samplers.h"

namespace orvek::metrics {
void sampleNetwork(platform::StatsReader&, Metricas&) {}
void sampleTCP(platform::StatsReader&, Metricas&) {}
}  // namespace orvek::metrics
