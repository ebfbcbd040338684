// A statistics reader that hands every call to another reader. A reader
// that changes or watches a few operations derives from it and overrides
// only those, calling the base for the answer of the wrapped reader; every
// other operation passes through untouched.
//
// It adds no state and no locking of its own: what the wrapped reader
// promises (diskUsage safe from any thread, for instance) holds for the
// forwarding calls too. The wrapped reader must outlive this one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/stats_reader.h"

namespace orvek::platform {

class ForwardingStatsReader : public StatsReader {
 public:
  explicit ForwardingStatsReader(StatsReader& target) : target_(target) {}

  Result<std::string> hostname() override { return target_.hostname(); }
  Result<HostInfo> hostInfo() override { return target_.hostInfo(); }
  Result<std::string> machineId() override { return target_.machineId(); }
  Result<MemoryStats> memory() override { return target_.memory(); }
  Result<SwapStats> swap() override { return target_.swap(); }
  int64_t logicalProcessors() override { return target_.logicalProcessors(); }
  Result<CpuTimes> cpuTimes() override { return target_.cpuTimes(); }
  Result<LoadAverages> loadAverages() override { return target_.loadAverages(); }
  Result<std::vector<Partition>> partitions() override { return target_.partitions(); }
  Result<DiskUsage> diskUsage(const std::string& path) override { return target_.diskUsage(path); }
  Result<std::vector<NetCounters>> netCounters() override { return target_.netCounters(); }
  Result<int64_t> tcpConnectionCount() override { return target_.tcpConnectionCount(); }
  Result<std::vector<ProcessHandle>> processes() override { return target_.processes(); }
  Result<std::string> processName(ProcessHandle& p) override { return target_.processName(p); }
  Result<uint64_t> processResidentBytes(ProcessHandle& p) override { return target_.processResidentBytes(p); }
  Result<double> processCpuPercent(ProcessHandle& p) override { return target_.processCpuPercent(p); }

 private:
  StatsReader& target_;
};

}  // namespace orvek::platform
