// The top-processes sampler: name and memory for every process to choose the
// candidates, then the CPU query only for the ten that are reported.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "metrics/samplers.h"

namespace orvek::metrics {

namespace {

constexpr size_t kTopProcs = 10;

struct Candidate {
  platform::ProcessHandle proc;
  std::string name;
  double ramMB = 0;
};

}  // namespace

void sampleTopProcs(platform::StatsReader& r, Metricas& m) {
  auto procs = r.processes();
  if (!procs) return;

  std::vector<Candidate> lista;
  for (platform::ProcessHandle& proc : *procs) {
    // A failed name query leaves the name empty: either way the process is out.
    auto name = r.processName(proc);
    if (!name || name->empty()) continue;
    auto rss = r.processResidentBytes(proc);
    const double ramMB = rss ? round2(bytesToMB(*rss)) : 0;
    if (ramMB < 1.0) continue;
    lista.push_back(Candidate{proc, std::move(*name), ramMB});
  }

  // Only ramMB is compared; equal sizes may come in any order.
  std::sort(lista.begin(), lista.end(),
            [](const Candidate& a, const Candidate& b) { return a.ramMB > b.ramMB; });

  const size_t limit = std::min(lista.size(), kTopProcs);
  for (size_t i = 0; i < limit; ++i) {
    Candidate& c = lista[i];
    auto cpu = r.processCpuPercent(c.proc);
    ProcesoInfo info;
    info.PID = c.proc.pid;
    info.Nombre = std::move(c.name);
    info.CPU = round2(cpu ? *cpu : 0);
    info.RAMMB = c.ramMB;
    appendTo(m.TopProcs, std::move(info));
  }
}

}  // namespace orvek::metrics
