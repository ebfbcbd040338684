// Placeholder samplers: each helper replaces its own with a file per sampler
// and removes the function from here.
#include "metrics/samplers.h"

namespace orvek::metrics {
void sampleMemory(platform::StatsReader&, Metricas&) {}
void sampleSwap(platform::StatsReader&, Metricas&) {}
void sampleCPU(platform::StatsReader&, platform::Clock&, std::chrono::nanoseconds, Metricas&) {}
double cpuUtilisation(const platform::CpuTimes&, const platform::CpuTimes&) { return 0; }
void sampleLoad(platform::StatsReader&, Metricas&) {}
void sampleDisks(platform::StatsReader&, Metricas&) {}
void sampleNetwork(platform::StatsReader&, Metricas&) {}
void sampleTCP(platform::StatsReader&, Metricas&) {}
void sampleTopProcs(platform::StatsReader&, Metricas&) {}
}  // namespace orvek::metrics
