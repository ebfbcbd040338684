#include "metrics/samplers.h"

namespace orvek::metrics {

void sampleNetwork(platform::StatsReader& r, Metricas& m) {
  auto counters = r.netCounters();
  if (!counters) return;
  for (const auto& c : *counters) {
    // Only these two exact names are loopback; "lo1" or "LO0" are reported.
    if (c.name == "lo" || c.name == "lo0") continue;
    RedInfo info;
    info.Interface = c.name;
    info.BytesEnvMB = round2(bytesToMB(c.bytesSent));
    info.BytesRecMB = round2(bytesToMB(c.bytesRecv));
    info.PktEnv = c.packetsSent;
    info.PktRec = c.packetsRecv;
    appendTo(m.Red, std::move(info));
  }
}

void sampleTCP(platform::StatsReader& r, Metricas& m) {
  if (auto count = r.tcpConnectionCount()) m.TCPConns = *count;
}

}  // namespace orvek::metrics
