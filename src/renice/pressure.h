// The CPU-pressure step of the report cycle.
//
// Counts consecutive cycles whose CPU percentage is at or above the
// threshold in `consecAlto` (owned by the loop) and, once the count reaches
// ReniceConsecutive, runs "renice -n 19 -p PID" on the busiest listed top
// process other than process 1 and the agent itself. Returns the action text for the heartbeat, empty unless
// a renice succeeded in this cycle. Never fails; logs its own lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "metrics/metricas.h"

namespace orvek::renice {

// Runs a program by name with its arguments; the agent's is the platform's
// runner with PATH lookup, its environment cut down to PATH and the locale,
// and its time limit on the loop's clock.
using ProgramRunner =
    std::function<Result<void>(const std::string& name, const std::vector<std::string>& args)>;

[[nodiscard]] std::string cpuPressureStep(const config::Config& cfg, const metrics::Metricas& m,
                                          int64_t& consecAlto, const ProgramRunner& run);

}  // namespace orvek::renice
