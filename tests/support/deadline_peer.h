// The deadline runner's bookkeeping, as tests see it.
#pragma once

#include <cstddef>
#include <numeric>

#include "deadline/deadline.h"

namespace orvek::deadline {

struct DeadlineRunnerPeer {
  // Calls that a worker runs now, stuck ones included.
  static size_t running(const DeadlineRunner& r) {
    const Occupancy o = r.occupancy();
    return std::accumulate(o.running.begin(), o.running.end(), o.stuck);
  }
};

}  // namespace orvek::deadline
