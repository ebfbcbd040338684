// The top-processes sampler: memory for every process to choose the
// candidates, then, largest first, the name and the CPU only of the ten that
// are reported.
//
// A name can cost far more than the memory query (a short name that may have
// been cut sends the reader to the command line, whose first argument may
// run to 128 KiB), so names are asked for in size order, and only until ten
// candidates have one. The result is the one that asking every process for
// its name first would give: a process is reported when its name is not
// empty, it holds at least 1 MB, and no more than nine larger ones qualify.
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
  double ramMB = 0;
};

}  // namespace

void sampleTopProcs(platform::StatsReader& r, Metricas& m) {
  auto procs = r.processes();
  if (!procs) return;

  std::vector<Candidate> lista;
  for (platform::ProcessHandle& proc : *procs) {
    auto rss = r.processResidentBytes(proc);
    const double ramMB = rss ? round2(bytesToMB(*rss)) : 0;
    if (ramMB < 1.0) continue;
    lista.push_back(Candidate{proc, ramMB});
  }

  // Only ramMB is compared; equal sizes may come in any order.
  std::sort(lista.begin(), lista.end(),
            [](const Candidate& a, const Candidate& b) { return a.ramMB > b.ramMB; });

  size_t reported = 0;
  for (Candidate& c : lista) {
    if (reported == kTopProcs) break;
    // A failed name query leaves the name empty: either way the process is out.
    auto name = r.processName(c.proc);
    if (!name || name->empty()) continue;
    auto cpu = r.processCpuPercent(c.proc);
    ProcesoInfo info;
    info.PID = c.proc.pid;
    info.Nombre = std::move(*name);
    info.CPU = round2(cpu ? *cpu : 0);
    info.RAMMB = c.ramMB;
    appendTo(m.TopProcs, std::move(info));
    ++reported;
  }
}

}  // namespace orvek::metrics
