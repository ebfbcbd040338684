// The report loop: one cycle at start, then one per tick of a periodic timer.
//
// The timer runs on a fixed schedule counted from its creation and hands
// ticks over through a mailbox of one slot: a tick that fires while a cycle
// runs waits, later ones in that time are dropped, missed ticks are never
// made up. It is driven by the Clock seam so that tests can run it on a fake
// clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "clock/clock.h"
#include "config/config.h"
#include "http/connection_pool.h"
#include "metrics/collect.h"
#include "platform/stats_reader.h"
#include "renice/pressure.h"

namespace orvek::agent {

using config::Config;

class Ticker {
 public:
  Ticker(clock::Clock& clock, std::chrono::nanoseconds period);
  // Blocks until a tick is in the slot, then takes it.
  void wait();

 private:
  clock::Clock& clock_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point start_;
  int64_t next_ = 1;  // index of the next tick that has not fired yet
};

// What one cycle needs, handed in so that tests can replace the parts.
using HeartbeatSender =
    std::function<Result<void>(const Config&, const metrics::Metricas&, const std::string& reniceAction)>;

struct CycleDeps {
  platform::StatsReader& reader;
  clock::Clock& clock;
  metrics::CollectOptions collect;
  renice::ProgramRunner run;  // runs "renice"
  HeartbeatSender send;       // posts the heartbeat
};

// The real runner, with its time limit on `clock`, and the real sender: the
// process's HTTP settings with the heartbeat's time limit on `clock`,
// keeping connections in `pool` (which must outlive the sender).
[[nodiscard]] renice::ProgramRunner systemRunner(clock::Clock& clock);
[[nodiscard]] HeartbeatSender systemSender(http::ConnectionPool& pool, clock::Clock& clock);

// One report cycle: collect, optional debug dump, the CPU-pressure step,
// the heartbeat, and its log line.
void reportar(const Config& cfg, int64_t& consecAlto, CycleDeps& deps);

// The whole program; returns the exit status (help 0, bad command line 2;
// fatal configuration errors end the process with 1). Never returns once
// the loop runs.
int runAgent(int argc, char** argv);

}  // namespace orvek::agent
