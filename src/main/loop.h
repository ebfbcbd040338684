// The report loop: one cycle at start, then one per tick of a periodic timer;
// or, with `spread`, one cycle at each of the host's own moments of the
// interval.
//
// Both timers hand ticks over through a mailbox of one slot: a tick that
// fires while a cycle runs waits, later ones in that time are dropped,
// missed ticks are never made up. Ticker runs on a fixed schedule counted
// from its creation; SpreadTicker on the wall-clock grid of the host's
// offset (clock/wall_grid.h). Both are driven by the Clock seam so that
// tests can run them on a fake clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "clock/clock.h"
#include "clock/wall_grid.h"
#include "config/config.h"
#include "http/connection_pool.h"
#include "metrics/collect.h"
#include "platform/stats_reader.h"
#include "renice/pressure.h"
#include "report/heartbeat.h"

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

// Ticks at the instants of a wall-clock grid, counted on monotonic time.
// The first tick comes at the grid's first instant at or after creation.
// Each tick that is taken is put back on the grid: the next one is due a
// period later, moved to the grid's instant nearest to that as the wall
// clock reads at the take. So the host keeps its moment while the wall clock
// is slewed, and after a step of the wall clock (NTP, a resumed virtual
// machine) one gap between two ticks lies between half a period and one and
// a half, never less or more: a step neither fires a burst of cycles nor
// stops them. A cycle that overruns the next tick finds it waiting, and
// the ticks after it that fell inside the cycle are dropped.
class SpreadTicker {
 public:
  SpreadTicker(clock::Clock& clock, clock::WallGrid grid);
  // The wall-clock time at which the first tick is due, as read at creation.
  [[nodiscard]] std::chrono::system_clock::time_point firstTick() const { return firstTick_; }
  [[nodiscard]] const clock::WallGrid& grid() const { return grid_; }
  // Blocks until a tick is in the slot, then takes it.
  void wait();

 private:
  clock::Clock& clock_;
  clock::WallGrid grid_;
  std::chrono::steady_clock::time_point due_;  // of the next tick not yet taken
  std::chrono::system_clock::time_point firstTick_;
};

// What one cycle needs, handed in so that tests can replace the parts.
// Posts the heartbeat; hands the server's final answer, when one came, to
// the last argument.
using HeartbeatSender = std::function<Result<void>(
    const Config&, const metrics::Metricas&, const std::string& reniceAction, report::HeartbeatAnswer&)>;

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

// The grid of the host's moment in each period: its offset from the machine
// id and the host name that `reader` gives. A missing machine id is logged,
// once per call, and the host name alone decides.
[[nodiscard]] clock::WallGrid hostGrid(platform::StatsReader& reader, std::chrono::nanoseconds period);
// The line that says when the first cycle starts and where the host sits in
// the interval (local time, as the log prefix).
void logFirstCycle(const SpreadTicker& ticker, int64_t interval);

// The heartbeats that the server has asked to hold back (a 429 or 503 with
// Retry-After, with honor_retry_after): owned by the loop, kept from one
// cycle to the next. A cycle that starts before `until` (monotonic) sends
// nothing; `untilWall` is the same moment on the wall clock, for its line.
struct HeartbeatHold {
  std::optional<std::chrono::steady_clock::time_point> until;
  std::chrono::system_clock::time_point untilWall{};
};

// One report cycle: collect, optional debug dump, the CPU-pressure step,
// the heartbeat, and its log line.
// With honor_retry_after and a `hold`, a cycle that starts while the
// heartbeats are held still collects, dumps and runs the CPU-pressure step,
// then logs one line that says until when the heartbeat waits in place of
// the heartbeat and its line; a final 429 or 503 whose Retry-After is
// readable starts a hold (http/retry_after.h), and any other answer leaves
// none.
void reportar(const Config& cfg, int64_t& consecAlto, CycleDeps& deps, HeartbeatHold* hold = nullptr);

// The whole program; returns the exit status (help 0, bad command line 2;
// fatal configuration errors end the process with 1). Never returns once
// the loop runs.
int runAgent(int argc, char** argv);

}  // namespace orvek::agent
