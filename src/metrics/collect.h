// collectMetrics: builds one Metricas record from the statistics reader.
//
// It fills the frame (timestamp, OS, architecture, host name, uptime) and
// then runs the samplers in a fixed order: memory, swap, processor count and
// the CPU sample; file systems; load averages; network interfaces and the
// TCP count; top processes. A source that cannot be read leaves its fields
// at zero. It never fails and nothing is logged. The CPU sample waits for
// `cpuInterval` on the clock, the only sleep of a collection.
#pragma once

#include <chrono>

#include "clock/clock.h"
#include "deadline/deadline.h"
#include "metrics/metricas.h"
#include "platform/stats_reader.h"

namespace orvek::metrics {

struct CollectOptions {
  std::chrono::nanoseconds cpuInterval = std::chrono::seconds(1);
  // Runs the file-system usage queries under their deadline; null for the
  // process's own runner on the system clock. It must outlive its calls'
  // hangs, so the caller keeps it for as long as it collects.
  deadline::DeadlineRunner* usageCalls = nullptr;
};

[[nodiscard]] Metricas collectMetrics(platform::StatsReader& reader, clock::Clock& clock,
                                      const CollectOptions& options = {});

// RFC 3339 in UTC with whole seconds and the letter Z.
[[nodiscard]] std::string formatRFC3339UTC(std::chrono::system_clock::time_point t);

}  // namespace orvek::metrics
