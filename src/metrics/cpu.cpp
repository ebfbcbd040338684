#include <algorithm>

#include "metrics/samplers.h"

namespace orvek::metrics {

namespace {

// Guest time is already inside user and nice, so it is not added again.
uint64_t totalTime(const platform::CpuTimes& t) {
  return t.user + t.nice + t.system + t.idle + t.iowait + t.irq + t.softirq + t.steal;
}

uint64_t busyTime(const platform::CpuTimes& t) { return totalTime(t) - t.idle - t.iowait; }

}  // namespace

double cpuUtilisation(const platform::CpuTimes& a, const platform::CpuTimes& b) {
  uint64_t busy1 = busyTime(a), busy2 = busyTime(b);
  uint64_t total1 = totalTime(a), total2 = totalTime(b);
  if (busy2 <= busy1) return 0;
  if (total2 <= total1) return 100;
  double pct = static_cast<double>(busy2 - busy1) / static_cast<double>(total2 - total1) * 100.0;
  return std::clamp(pct, 0.0, 100.0);
}

void sampleCPU(platform::StatsReader& r, clock::Clock& clock, std::chrono::nanoseconds interval,
               Metricas& m) {
  m.CPU.Nucleos = r.logicalProcessors();
  // Both samples are taken within this call. The wait happens even when the
  // first read fails: a collection always lasts the interval, which keeps the
  // report loop's pacing the same whatever the host can be read for.
  auto first = r.cpuTimes();
  clock.sleepFor(interval);
  auto second = r.cpuTimes();
  if (!first || !second) return;
  m.CPU.Porcentaje = round2(cpuUtilisation(*first, *second));
}

}  // namespace orvek::metrics
