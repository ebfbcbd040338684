// The CPU-pressure step: counts high cycles, and once enough come in a row
// runs "renice -n 19 -p PID" on the busiest of the top processes, process 1
// and the agent left out.
#include "renice/pressure.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "logging/log.h"
#include "logging/log_text.h"

namespace orvek::renice {

namespace {

// Ordered by CPU, largest first; equal CPU keeps the memory order, so of
// equally busy processes the one with more resident memory comes first.
std::vector<metrics::ProcesoInfo> byCpu(const std::vector<metrics::ProcesoInfo>& topProcs) {
  std::vector<metrics::ProcesoInfo> procs = topProcs;
  for (size_t i = 1; i < procs.size(); ++i) {
    size_t j = i;
    while (j > 0 && procs[j - 1].CPU < procs[j].CPU) {
      std::swap(procs[j - 1], procs[j]);
      --j;
    }
  }
  return procs;
}

// "renice +19 aplicado a %s (PID %d, CPU %.1f%%)", built piece by piece so
// that the name, which is data, never reaches a format string.
std::string actionText(const metrics::ProcesoInfo& p) {
  char cpu[400];  // room for "%.1f" of any finite double
  std::snprintf(cpu, sizeof cpu, "%.1f", p.CPU);
  std::string text = "renice +19 aplicado a ";
  text += p.Nombre;
  text += " (PID ";
  text += std::to_string(p.PID);
  text += ", CPU ";
  text += cpu;
  text += "%)";
  return text;
}

}  // namespace

std::string cpuPressureStep(const config::Config& cfg, const metrics::Metricas& m, int64_t& consecAlto,
                            const ProgramRunner& run) {
  std::string reniceAction;

  // A threshold or sample that is not a number compares false: not high.
  const bool high = cfg.ReniceEnabled && m.CPU.Porcentaje >= cfg.CPUThreshold;
  if (!high) {
    consecAlto = 0;
    return reniceAction;
  }

  ++consecAlto;
  logging::logf("⚠️  CPU alta: %.1f%% (reporte %" PRId64 "/%" PRId64 ")", m.CPU.Porcentaje, consecAlto,
                cfg.ReniceConsecutive);
  if (consecAlto < cfg.ReniceConsecutive) return reniceAction;
  if (!m.TopProcs || m.TopProcs->empty()) return reniceAction;

  // Process 1 and the agent itself are never reniced: a lower priority of
  // process 1 passes to every service it starts afterwards. The busiest of
  // the others is taken instead.
  const std::vector<metrics::ProcesoInfo> procs = byCpu(*m.TopProcs);
  const pid_t self = ::getpid();
  auto pick = std::find_if(procs.begin(), procs.end(),
                           [&](const metrics::ProcesoInfo& p) { return p.PID != 1 && p.PID != self; });
  if (pick == procs.end()) return reniceAction;
  const metrics::ProcesoInfo culpable = *pick;
  if (!(culpable.CPU > 0) || culpable.PID <= 0) return reniceAction;

  auto rerr = run("renice", {"-n", "19", "-p", std::to_string(culpable.PID)});
  if (!rerr) {
    logging::logf("❌ renice falló para PID %d (%s): %s", static_cast<int>(culpable.PID),
                  logging::logText(culpable.Nombre).c_str(), logging::logText(rerr.error().message).c_str());
    return reniceAction;
  }

  reniceAction = actionText(culpable);
  // The heartbeat carries the name as it is; the log line shows its control
  // characters as escapes.
  logging::logf("🔧 %s", logging::logText(reniceAction).c_str());
  consecAlto = 0;
  return reniceAction;
}

}  // namespace orvek::renice
