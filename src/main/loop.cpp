#include "main/loop.h"

#include <malloc.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "exec/runner.h"
#include "http/url.h"
#include "logging/log.h"
#include "logging/log_text.h"
#include "main/options.h"
#include "metrics/json.h"
#include "metrics/samplers.h"
#include "platform/system_reader.h"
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

renice::ProgramRunner systemRunner(clock::Clock& clock) {
  return [&clock](const std::string& name, const std::vector<std::string>& args) {
    return exec::runProgram(name, args, clock);
  };
}

HeartbeatSender systemSender(http::ConnectionPool& pool, clock::Clock& clock) {
  return [&pool, &clock](const Config& cfg, const metrics::Metricas& m, const std::string& reniceAction) {
    http::HttpOptions http = http::environmentHttpOptions(report::kHeartbeatTimeout);
    http.pool = &pool;
    http.clock = &clock;
    return report::sendHeartbeat(cfg, m, reniceAction, std::move(http));
  };
}

void reportar(const Config& cfg, int64_t& consecAlto, CycleDeps& deps) {
  metrics::Metricas m = metrics::collectMetrics(deps.reader, deps.clock, deps.collect);

  if (cfg.Debug) {
    if (auto text = metrics::toJsonIndented(m)) logf("📊 Métricas:\n%s", text->c_str());
  }

  std::string reniceAction = renice::cpuPressureStep(cfg, m, consecAlto, deps.run);

  auto sent = deps.send(cfg, m, reniceAction);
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

int runAgent(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("orvek-agent");

  ParseOutcome parsed = parseOptions(args);
  if (parsed.kind != ParseOutcome::Kind::Run) {
    std::fputs(parsed.message.c_str(), stderr);
    std::fflush(stderr);
    return parsed.exitStatus;
  }
  const Options& opts = parsed.options;

  Config cfg;
  if (auto loaded = config::loadConfig(opts.configPath)) {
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

  // A peer that closes a connection early must not end the agent. Ignoring
  // SIGPIPE is a disposition, not a handler; the runner restores the default
  // for the programs it starts.
  std::signal(SIGPIPE, SIG_IGN);

  logf("🚀 orvek-agent iniciado | API: %s | Intervalo: %" PRId64 "s | Renice: %s (umbral %.0f%%, %" PRId64
       " reportes)",
       logging::logText(http::redactUrlText(cfg.APIURL)).c_str(), cfg.Interval,
       cfg.ReniceEnabled ? "true" : "false", cfg.CPUThreshold, cfg.ReniceConsecutive);

  // Interval x 1e9 nanoseconds; an interval too large for that count (some
  // 292 years) is held at the largest period there is.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  int64_t periodNs =
      cfg.Interval > kMaxSeconds ? std::numeric_limits<int64_t>::max() : cfg.Interval * 1'000'000'000;
  clock::Clock& clock = clock::systemClock();
  Ticker ticker(clock, std::chrono::nanoseconds(periodNs));

  auto reader = platform::makeSystemReader();
  // The process's one pool of kept connections, for every heartbeat.
  http::ConnectionPool pool(clock);
  // The usage queries' runner lives as long as the loop: a query that hangs
  // reports back to it.
  deadline::DeadlineRunner usageCalls(clock, metrics::kDiskUsageDeadline);
  metrics::CollectOptions collect;
  collect.usageCalls = &usageCalls;
  CycleDeps deps{*reader, clock, collect, systemRunner(clock), systemSender(pool, clock)};
  int64_t consecAlto = 0;

  reportar(cfg, consecAlto, deps);
  for (;;) {
    ticker.wait();
    reportar(cfg, consecAlto, deps);
  }
}

}  // namespace orvek::agent
