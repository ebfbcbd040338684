// orvekctl offset, and the fleet settings that check shows.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "clock/wall_grid.h"
#include "config/config.h"
#include "ctl/ctl.h"
#include "logging/log.h"
#include "logging/log_text.h"

namespace orvek::ctl {

namespace {

// "6.182s": whole milliseconds as seconds.
std::string secondsText(std::chrono::milliseconds ms) {
  char buf[48];
  // The remainder is padded to three digits, so that 6005 ms reads "6.005s" and not "6.5s". The
  // casts give the arguments the exact type that PRId64 expects.
  std::snprintf(buf, sizeof buf, "%" PRId64 ".%03" PRId64 "s", static_cast<int64_t>(ms.count() / 1000),
                static_cast<int64_t>(ms.count() % 1000));
  return buf;
}

}  // namespace

std::string fleetSettings(const config::Config& c) {
  return std::string("spread: ") + (c.Spread ? "true" : "false") + "\n" +
         "honor_retry_after: " + (c.HonorRetryAfter ? "true" : "false") + "\n";
}

// Only a configuration that does not load ends the command with status 1; a missing machine id
// still gives an offset, with a note in `err`.
Outcome hostOffset(const std::string& path, platform::StatsReader& reader, const clock::Clock& clock) {
  Outcome o;
  auto loaded = config::loadConfig(path);
  if (!loaded) {
    o.err = "Error cargando config: " + logging::logText(loaded.error().message) + "\n";
    o.status = 1;
    return o;
  }
  // The agent's own rule for the period, an interval of centuries included.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // The bound is 9,223,372,036 s: one second more, multiplied out to nanoseconds, would overflow
  // int64_t, so a longer interval is held at the maximum instead. An interval of 300 gives
  // 300,000,000,000 ns.
  const std::chrono::nanoseconds period(loaded->Interval > kMaxSeconds ? std::numeric_limits<int64_t>::max()
                                                                       : loaded->Interval * 1'000'000'000);
  auto name = reader.hostname();
  auto id = reader.machineId();
  const std::string host = name ? *name : "";
  // An id that cannot be read goes in as an empty string, and the output then says that the host
  // name was used alone.
  const auto offset = clock::hostOffset(id ? *id : "", host, period);
  o.out = "offset: " + secondsText(offset) + " of " + std::to_string(loaded->Interval) + "s (from " +
          (id ? "the machine id and " : "") + "the host name \"" + logging::logText(host) + "\"" +
          (id ? "" : " alone") + ")\n";
  const clock::WallGrid grid(period, offset);
  const auto now = clock.now();
  // Held at the end of the wall clock's range, for intervals of centuries.
  const auto wait = grid.untilNext(now);
  // The wait is compared with the room left before the clock's last value, since adding first
  // could overflow.
  const auto next = wait < std::chrono::system_clock::time_point::max() - now
                        ? now + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait)
                        : std::chrono::system_clock::time_point::max();
  // Rounded down to whole seconds: a moment at 12:00:06.182 is passed on as 12:00:06.
  o.out += "next moment: " +
           logging::localTimeText(
               std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(next))) +
           " (local time)\n";
  // Both notes are appended and leave the status alone, so one run may give the two together.
  if (!id) o.err += "no machine id (" + logging::logText(id.error().message) + ")\n";
  if (!loaded->Spread)
    o.err += logging::logText(path) +
             ": spread is off: the agent starts its cycles from its own start, not at this moment\n";
  return o;
}

}  // namespace orvek::ctl
