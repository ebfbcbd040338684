// Placeholder sampler.
#include "metrics/samplers.h"

namespace orvek::metrics {
void sampleCPU(platform::StatsReader&, platform::Clock&, std::chrono::nanoseconds, Metricas&) {}
double cpuUtilisation(const platform::CpuTimes&, const platform::CpuTimes&) { return 0; }
}  // namespace orvek::metrics
