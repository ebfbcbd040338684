#include "metrics/samplers.h"

namespace orvek::metrics {

void sampleMemory(platform::StatsReader& r, Metricas& m) {
  auto mem = r.memory();
  if (!mem) return;
  m.RAM.TotalGB = round2(bytesToGB(mem->totalBytes));
  m.RAM.UsadoGB = round2(bytesToGB(mem->usedBytes));
  m.RAM.LibreGB = round2(bytesToGB(mem->freeBytes));
  m.RAM.Porcentaje = round2(mem->usedPercent);
}

void sampleSwap(platform::StatsReader& r, Metricas& m) {
  auto swap = r.swap();
  // No swap configured reads successfully with a total of 0: the section
  // stays at zero, as after a failed read.
  if (!swap || swap->totalBytes == 0) return;
  m.Swap.TotalGB = round2(bytesToGB(swap->totalBytes));
  m.Swap.UsadoGB = round2(bytesToGB(swap->usedBytes));
  m.Swap.Porcentaje = round2(swap->usedPercent);
}

}  // namespace orvek::metrics
