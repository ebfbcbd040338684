/*
 * Copies the three load averages into the record through round2, or leaves them untouched when the
 * read fails.
 */
#include "metrics/samplers.h"

namespace orvek::metrics {

void sampleLoad(platform::StatsReader& r, Metricas& m) {
  auto load = r.loadAverages();
  if (!load) return;
  m.LoadAvg.Load1 = round2(load->load1);
  m.LoadAvg.Load5 = round2(load->load5);
  m.LoadAvg.Load15 = round2(load->load15);
}

}  // namespace orvek::metrics
