// The samplers: each fills its own section of the record from the reader
// and never fails; a failed read leaves that section at zero or absent.
// One source file per sampler.
#pragma once

#include <chrono>

#include "clock/clock.h"
#include "deadline/deadline.h"
#include "metrics/metricas.h"
#include "platform/stats_reader.h"

namespace orvek::metrics {

// memory.cpp
void sampleMemory(platform::StatsReader& r, Metricas& m);
void sampleSwap(platform::StatsReader& r, Metricas& m);
// cpu.cpp: processor count and utilisation over `interval` (two reads of the
// cumulative counters around one clock sleep).
void sampleCPU(platform::StatsReader& r, clock::Clock& clock, std::chrono::nanoseconds interval, Metricas& m);
// Busy/total rule on two counter samples, in percent.
[[nodiscard]] double cpuUtilisation(const platform::CpuTimes& a, const platform::CpuTimes& b);
// load.cpp
void sampleLoad(platform::StatsReader& r, Metricas& m);
// disks.cpp: the usage queries of one call run at the same time under
// `usageCalls`, keyed by mount point, under one deadline for them all, so
// that file systems that do not answer, however many, cost the deadline once
// per call: each is dropped after the deadline and skipped while its query
// still hangs. The two-argument form uses the process's own runner, with a
// deadline of kDiskUsageDeadline. The reader's diskUsage must be safe to
// call from several threads at once.
inline constexpr std::chrono::seconds kDiskUsageDeadline{3};
void sampleDisks(platform::StatsReader& r, Metricas& m);
void sampleDisks(platform::StatsReader& r, deadline::DeadlineRunner& usageCalls, Metricas& m);
// network.cpp
void sampleNetwork(platform::StatsReader& r, Metricas& m);
void sampleTCP(platform::StatsReader& r, Metricas& m);
// procs.cpp
void sampleTopProcs(platform::StatsReader& r, Metricas& m);

}  // namespace orvek::metrics
