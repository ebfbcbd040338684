// A scripted statistics reader for sampler tests.
//
// Every operation of StatsReader returns the value or failure that the test
// put into the matching public member, and counts its calls. Per-path and
// per-process operations look their answer up by key and fail for a key the
// test did not set. cpuTimes() serves its queue first, then `cpuTimesResult`;
// diskUsage(path) serves that path's queue first, then `diskUsageByPath`.
// Use from one thread, except diskUsage, which the disk sampler calls from
// its workers, several at a time: it takes a lock, and its members
// (diskUsageByPath, diskUsageQueueByPath, diskUsageQueries) may be read or
// changed by the test only while no sampler runs.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/stats_reader.h"

namespace orvek::testing {

// The failure every unset operation returns.
[[nodiscard]] orvek::Error fakeFailure(const std::string& what);

class FakeReader : public platform::StatsReader {
 public:
  template <typename T>
  using Result = orvek::Result<T>;

  FakeReader();

  Result<std::string> hostnameResult;
  Result<platform::HostInfo> hostInfoResult;
  Result<std::string> machineIdResult;
  Result<platform::MemoryStats> memoryResult;
  Result<platform::SwapStats> swapResult;
  int64_t logicalProcessorCount = 1;
  std::deque<Result<platform::CpuTimes>> cpuTimesQueue;
  Result<platform::CpuTimes> cpuTimesResult;
  Result<platform::LoadAverages> loadResult;
  Result<std::vector<platform::Partition>> partitionsResult;
  std::map<std::string, std::deque<Result<platform::DiskUsage>>> diskUsageQueueByPath;
  std::map<std::string, Result<platform::DiskUsage>> diskUsageByPath;
  Result<std::vector<platform::NetCounters>> netCountersResult;
  Result<int64_t> tcpCountResult;
  Result<std::vector<platform::ProcessHandle>> processesResult;
  std::map<int32_t, Result<std::string>> nameByPid;
  std::map<int32_t, Result<uint64_t>> residentBytesByPid;
  std::map<int32_t, Result<double>> cpuPercentByPid;

  // Calls so far, per operation; diskUsage's paths in call order.
  int hostnameCalls = 0, hostInfoCalls = 0, machineIdCalls = 0, memoryCalls = 0, swapCalls = 0,
      logicalProcessorsCalls = 0;
  int cpuTimesCalls = 0, loadCalls = 0, partitionsCalls = 0, netCountersCalls = 0, tcpCountCalls = 0;
  int processesCalls = 0, processNameCalls = 0, residentBytesCalls = 0, cpuPercentCalls = 0;
  std::vector<std::string> diskUsageQueries;  // in the order the calls took the lock

  // Helpers for the common scripts.
  void addPartition(std::string mountpoint, std::string fstype);
  void setDiskUsage(const std::string& path, uint64_t totalBytes, uint64_t usedBytes, uint64_t freeBytes,
                    double usedPercent);
  // A process with a readable name, resident size and CPU percentage, added
  // to the listing (which becomes a success if it was a failure).
  void addProcess(int32_t pid, std::string name, uint64_t residentBytes, double cpuPercent);

  Result<std::string> hostname() override;
  Result<platform::HostInfo> hostInfo() override;
  Result<std::string> machineId() override;
  Result<platform::MemoryStats> memory() override;
  Result<platform::SwapStats> swap() override;
  int64_t logicalProcessors() override;
  Result<platform::CpuTimes> cpuTimes() override;
  Result<platform::LoadAverages> loadAverages() override;
  Result<std::vector<platform::Partition>> partitions() override;
  Result<platform::DiskUsage> diskUsage(const std::string& path) override;
  Result<std::vector<platform::NetCounters>> netCounters() override;
  Result<int64_t> tcpConnectionCount() override;
  Result<std::vector<platform::ProcessHandle>> processes() override;
  Result<std::string> processName(platform::ProcessHandle& p) override;
  Result<uint64_t> processResidentBytes(platform::ProcessHandle& p) override;
  Result<double> processCpuPercent(platform::ProcessHandle& p) override;

 private:
  std::mutex diskUsageMutex_;
};

}  // namespace orvek::testing
