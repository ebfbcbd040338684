#include "main/loop.h"

#include <malloc.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "exec/runner.h"
#include "http/retry_after.h"
#include "http/url.h"
#include "logging/log.h"
#include "logging/log_text.h"
#include "main/options.h"
#include "metrics/json.h"
#include "metrics/samplers.h"
#include "platform/system_reader.h"
#include "privsep/confine.h"
#include "privsep/split.h"
#include "report/heartbeat.h"

namespace orvek::agent {

using logging::logf;

Ticker::Ticker(clock::Clock& clock, std::chrono::nanoseconds period)
    : clock_(clock), period_(period), start_(clock.steadyNow()) {}

void Ticker::wait() {
  using std::chrono::nanoseconds;
  const int64_t period = period_.count() > 0 ? period_.count() : 1;
  for (;;) {
    auto now = clock_.steadyNow();
    int64_t elapsed = std::chrono::duration_cast<nanoseconds>(now - start_).count();
    // Tick k fires at start + k * period. All ticks up to `fired` have fired;
    // the first one not yet taken sits in the slot, the rest were dropped.
    int64_t fired = elapsed > 0 ? elapsed / period : 0;
    if (fired >= next_) {
      next_ = fired + 1;
      return;
    }
    // Sleep until the next tick, saturating for periods of centuries.
    int64_t due = next_ <= std::numeric_limits<int64_t>::max() / period ? next_ * period
                                                                        : std::numeric_limits<int64_t>::max();
    clock_.sleepFor(nanoseconds(due - elapsed));
  }
}

namespace {

using std::chrono::nanoseconds;

// t + d, held at the ends of the clock's range (periods of centuries).
std::chrono::steady_clock::time_point saturatingAdd(std::chrono::steady_clock::time_point t, __int128 d) {
  const __int128 sum = static_cast<__int128>(t.time_since_epoch().count()) + d;
  const __int128 top = std::numeric_limits<int64_t>::max();
  const __int128 bottom = std::numeric_limits<int64_t>::min();
  return std::chrono::steady_clock::time_point(nanoseconds(static_cast<int64_t>(sum > top      ? top
                                                                                : sum < bottom ? bottom
                                                                                               : sum)));
}

}  // namespace

SpreadTicker::SpreadTicker(clock::Clock& clock, clock::WallGrid grid) : clock_(clock), grid_(grid) {
  const auto wall = clock_.now();
  const nanoseconds wait = grid_.untilNext(wall);
  due_ = saturatingAdd(clock_.steadyNow(), wait.count());
  // Held at the end of the wall clock's range, for periods of centuries.
  const auto room = std::chrono::system_clock::time_point::max() - wall;
  firstTick_ = wait < room ? wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait)
                           : std::chrono::system_clock::time_point::max();
}

void SpreadTicker::wait() {
  for (;;) {
    const auto now = clock_.steadyNow();
    if (now < due_) {
      clock_.sleepFor(due_ - now);
      continue;
    }
    // The wall-clock time the tick stood for, as the wall clock reads now
    // (any step included); the grid repeats every period, so the instant
    // nearest to it a period on is as far from the tick's own.
    const __int128 period = grid_.period().count();
    const auto late = std::chrono::duration_cast<std::chrono::system_clock::duration>(now - due_);
    const nanoseconds drift = grid_.toNearest(clock_.now() - late);
    auto next = saturatingAdd(due_, period + drift.count());
    if (next <= now) {
      // The ticks due during the cycle: one was taken now, the rest are dropped.
      const __int128 missed = (static_cast<__int128>((now - next).count()) / period) + 1;
      next = saturatingAdd(next, missed * period);
    }
    due_ = next;
    return;
  }
}

renice::ProgramRunner systemRunner(clock::Clock& clock) {
  return [&clock](const std::string& name, const std::vector<std::string>& args) {
    return exec::runProgram(name, args, clock);
  };
}

HeartbeatSender systemSender(http::ConnectionPool& pool, clock::Clock& clock) {
  return [&pool, &clock](const Config& cfg, const metrics::Metricas& m, const std::string& reniceAction,
                         report::HeartbeatAnswer& answer) {
    http::HttpOptions http = http::environmentHttpOptions(report::kHeartbeatTimeout);
    http.pool = &pool;
    http.clock = &clock;
    return report::sendHeartbeat(cfg, m, reniceAction, std::move(http), &answer);
  };
}

clock::WallGrid hostGrid(platform::StatsReader& reader, std::chrono::nanoseconds period) {
  auto name = reader.hostname();
  auto id = reader.machineId();
  if (!id)
    logf("⚠️  Sin machine-id (%s): el momento del intervalo sale solo del nombre de host",
         logging::logText(id.error().message).c_str());
  return clock::WallGrid(period, clock::hostOffset(id ? *id : "", name ? *name : "", period));
}

void logFirstCycle(const SpreadTicker& ticker, int64_t interval) {
  const auto first = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(ticker.firstTick()));
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(ticker.grid().offset()).count();
  logf("🕒 Primer heartbeat en el ciclo de las %s (momento del host: %" PRId64 ".%03" PRId64
       "s de cada %" PRId64 "s)",
       logging::localTimeText(first).c_str(), ms / 1000, ms % 1000, interval);
}

namespace {

// After a final answer: a 429 or 503 with a readable Retry-After holds the
// heartbeats back from now (monotonic) for the wait it asks, at most 15
// minutes; any other answer, or none, leaves no hold.
void followRetryAfter(HeartbeatHold& hold, const report::HeartbeatAnswer& answer, clock::Clock& clock) {
  hold.until.reset();
  if (answer.status != 429 && answer.status != 503) return;
  const auto wall = clock.now();
  const auto wait = http::retryAfterWait(answer.retryAfter, wall);
  if (!wait) return;
  hold.until = clock.steadyNow() + *wait;
  hold.untilWall = wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(*wait);
}

}  // namespace

void reportar(const Config& cfg, int64_t& consecAlto, CycleDeps& deps, HeartbeatHold* hold) {
  // Whether the server asked for the heartbeats of cycles that start now to
  // wait, looked at as the cycle starts.
  const bool held =
      cfg.HonorRetryAfter && hold != nullptr && hold->until && deps.clock.steadyNow() < *hold->until;
  metrics::Metricas m = metrics::collectMetrics(deps.reader, deps.clock, deps.collect);

  if (cfg.Debug) {
    if (auto text = metrics::toJsonIndented(m)) logf("📊 Métricas:\n%s", text->c_str());
  }

  std::string reniceAction = renice::cpuPressureStep(cfg, m, consecAlto, deps.run);

  if (held) {
    // The sample and the CPU-pressure step are done; only the heartbeat
    // waits. Whole seconds of the moment, as the log prefix shows them.
    logf("⏳ Heartbeat en espera hasta las %s (Retry-After del servidor)",
         logging::localTimeText(
             std::chrono::system_clock::to_time_t(std::chrono::ceil<std::chrono::seconds>(hold->untilWall)))
             .c_str());
    return;
  }
  report::HeartbeatAnswer answer;
  auto sent = deps.send(cfg, m, reniceAction, answer);
  if (cfg.HonorRetryAfter && hold != nullptr) followRetryAfter(*hold, answer, deps.clock);
  if (!sent) {
    // Whatever formed the text, no password of a URL in it reaches the log,
    // and no control character either.
    logf("⚠️  Error enviando heartbeat: %s",
         logging::logText(http::redactUrlsInText(sent.error().message)).c_str());
  } else {
    int64_t procs = m.TopProcs ? static_cast<int64_t>(m.TopProcs->size()) : 0;
    logf("✅ Heartbeat | RAM: %.1f%% | CPU: %.1f%% | TCP: %" PRId64 " | Procs: %" PRId64, m.RAM.Porcentaje,
         m.CPU.Porcentaje, m.TCPConns, procs);
  }
#if defined(__GLIBC__)
  // The cycle's record, request and TLS state are freed by now; hand the
  // freed heap pages back to the system so that an agent that sleeps most of
  // its life does not hold them (tens of microseconds per cycle).
  malloc_trim(0);
#endif
}

namespace {

// The configuration the agent runs with: the file, which is the invoker's
// to name and is read with the invoker's rights, then the options over it.
// Ends the process when neither gives an API URL and a token.
Config startupConfig(const Options& opts) {
  Config cfg;
  auto loaded = [&opts] {
    privsep::InvokerRights invoker;
    return config::loadConfig(opts.configPath);
  }();
  if (loaded) {
    cfg = std::move(*loaded);
  } else if (opts.apiURL.empty() || opts.token.empty()) {
    logging::fatalf("Error cargando config: %s\nUso: orvek-agent --api-url=https://... --token=...",
                    logging::logText(loaded.error().message).c_str());
  } else {
    cfg = config::optionsOnlyConfig(opts.apiURL, opts.token);
  }
  if (!opts.apiURL.empty()) cfg.APIURL = opts.apiURL;
  if (!opts.token.empty()) cfg.Token = opts.token;
  if (cfg.APIURL.empty() || cfg.Token.empty()) logging::fatalf("api_url y token son requeridos");
  return cfg;
}

void logStartLine(const Config& cfg) {
  logf("🚀 orvek-agent iniciado | API: %s | Intervalo: %" PRId64 "s | Renice: %s (umbral %.0f%%, %" PRId64
       " reportes)",
       logging::logText(http::redactUrlText(cfg.APIURL)).c_str(), cfg.Interval,
       cfg.ReniceEnabled ? "true" : "false", cfg.CPUThreshold, cfg.ReniceConsecutive);
}

// Interval x 1e9 nanoseconds; an interval too large for that count (some
// 292 years) is held at the largest period there is.
std::chrono::nanoseconds periodOf(int64_t interval) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return std::chrono::nanoseconds(interval > kMaxSeconds ? std::numeric_limits<int64_t>::max()
                                                         : interval * 1'000'000'000);
}

// The heartbeat goes through the sender process where there is one, and
// from this process through `pool` where none could be started.
HeartbeatSender senderOf(privsep::Processes& procs, http::ConnectionPool& pool, clock::Clock& clock) {
  if (!procs.sender) return systemSender(pool, clock);
  return [&procs](const Config&, const metrics::Metricas& m, const std::string& reniceAction,
                  report::HeartbeatAnswer& answer) -> Result<void> {
    auto text = metrics::toJson(m);
    if (!text) return std::unexpected(text.error());
    return procs.sender->send(std::move(*text), reniceAction, &answer);
  };
}

// The cycles, for ever: on the host's moments with `spread`, else one at
// once and then one per tick of `ticker`.
[[noreturn]] void runCycles(const Config& cfg, CycleDeps& deps, std::optional<Ticker>& ticker,
                            std::optional<SpreadTicker>& spread) {
  int64_t consecAlto = 0;
  HeartbeatHold hold;
  if (spread) {
    for (;;) {
      spread->wait();
      reportar(cfg, consecAlto, deps, &hold);
    }
  }
  reportar(cfg, consecAlto, deps, &hold);
  for (;;) {
    ticker->wait();
    reportar(cfg, consecAlto, deps, &hold);
  }
}

}  // namespace

int runAgent(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("orvek-agent");

  ParseOutcome parsed = parseOptions(args);
  if (parsed.kind != ParseOutcome::Kind::Run) {
    std::fputs(parsed.message.c_str(), stderr);
    std::fflush(stderr);
    return parsed.exitStatus;
  }
  Config cfg = startupConfig(parsed.options);

  // A peer that closes a connection early must not end the agent. Ignoring
  // SIGPIPE is a disposition, not a handler; the runner restores the default
  // for the programs it starts.
  std::signal(SIGPIPE, SIG_IGN);
  logStartLine(cfg);

  const std::chrono::nanoseconds period = periodOf(cfg.Interval);
  clock::Clock& clock = clock::systemClock();
  std::optional<Ticker> ticker;
  if (!cfg.Spread) ticker.emplace(clock, period);
  // The host's moment in the interval, from the machine id read while the
  // agent still holds the rights to PID 1's root, which the collector gives
  // up at the split; said right after the start-up line.
  std::optional<SpreadTicker> spread;
  if (cfg.Spread) {
    auto own = platform::makeSystemReader();
    spread.emplace(clock, hostGrid(*own, period));
    logFirstCycle(*spread, cfg.Interval);
  }

  // From here on the token and the network are the sender's (privsep/split.h).
  privsep::Processes procs = privsep::splitAgent(cfg);
  // The one pool of kept connections, where the agent sends for itself.
  http::ConnectionPool pool(clock);
  // The usage queries' runner lives as long as the loop: a query that hangs
  // reports back to it.
  deadline::DeadlineRunner usageCalls(clock, metrics::kDiskUsageDeadline);
  metrics::CollectOptions collect;
  collect.usageCalls = &usageCalls;
  CycleDeps deps{*procs.reader, clock, collect, systemRunner(clock), senderOf(procs, pool, clock)};
  runCycles(cfg, deps, ticker, spread);
}

}  // namespace orvek::agent
