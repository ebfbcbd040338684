#include "metrics/collect.h"

#include <ctime>

#include "metrics/samplers.h"
#include "platform/system_reader.h"

namespace orvek::metrics {

std::string formatRFC3339UTC(std::chrono::system_clock::time_point t) {
  // Whole seconds, the fraction truncated (floor, so times before the epoch
  // round toward the past as well).
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  time_t tt = static_cast<time_t>(secs);
  tm utc{};
  gmtime_r(&tt, &utc);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

Metricas collectMetrics(platform::StatsReader& reader, clock::Clock& clock, const CollectOptions& options) {
  auto started = clock.now();

  Metricas m;
  m.OS = platform::targetOS();
  m.Arch = platform::targetArch();
  m.ReportadoEn = formatRFC3339UTC(started);

  if (auto host = reader.hostname()) m.Hostname = std::move(*host);

  if (auto info = reader.hostInfo()) {
    auto nowSecs = std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count();
    // A boot time in the future (a clock set back) gives 0, not a wrapped count.
    m.Uptime = nowSecs > 0 && static_cast<uint64_t>(nowSecs) > info->bootTimeSeconds
                   ? static_cast<uint64_t>(nowSecs) - info->bootTimeSeconds
                   : 0;
    m.UptimeStr = uptimeStr(m.Uptime);
    if (!info->platform.empty()) m.OS = info->platform + " " + info->version;
  }

  sampleMemory(reader, m);
  sampleSwap(reader, m);
  sampleCPU(reader, clock, options.cpuInterval, m);
  if (options.usageCalls != nullptr) {
    sampleDisks(reader, *options.usageCalls, m);
  } else {
    sampleDisks(reader, m);
  }
  sampleLoad(reader, m);
  sampleNetwork(reader, m);
  sampleTCP(reader, m);
  sampleTopProcs(reader, m);
  return m;
}

}  // namespace orvek::metrics
