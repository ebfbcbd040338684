// The Linux statistics reader: reads /proc (under a configurable proc root),
// os-release (under a configurable etc root), statvfs and sysconf.
//
// Tests point the roots at fixture trees under tests/fixtures. Every file is
// opened with O_CLOEXEC so that a child process inherits nothing. A process
// or descriptor that vanishes while it is being read is an ordinary outcome:
// the read fails quietly and the caller leaves that one value at zero.
//
// The implementation is split by area: linux_reader.cpp (host, memory, CPU,
// load, file systems, network) and linux_process.cpp (processes).
#pragma once

#include <cstdint>
#include <string>

#include "platform/stats_reader.h"

namespace orvek::platform::linux_reader {

class LinuxReader final : public StatsReader {
 public:
  explicit LinuxReader(std::string procRoot = "/proc", std::string etcRoot = "/etc");

  Result<std::string> hostname() override;
  Result<HostInfo> hostInfo() override;

  Result<MemoryStats> memory() override;
  Result<SwapStats> swap() override;
  int64_t logicalProcessors() override { return logicalProcessors_; }
  Result<CpuTimes> cpuTimes() override;
  Result<LoadAverages> loadAverages() override;

  Result<std::vector<Partition>> partitions() override;
  Result<DiskUsage> diskUsage(const std::string& path) override;

  Result<std::vector<NetCounters>> netCounters() override;
  Result<int64_t> tcpConnectionCount() override;

  Result<std::vector<ProcessHandle>> processes() override;
  Result<std::string> processName(ProcessHandle& p) override;
  Result<uint64_t> processResidentBytes(ProcessHandle& p) override;
  Result<double> processCpuPercent(ProcessHandle& p) override;

  const std::string& procRoot() const { return procRoot_; }
  const std::string& etcRoot() const { return etcRoot_; }

 private:
  std::string procRoot_;
  std::string etcRoot_;
  int64_t logicalProcessors_ = 1;
  long pageSize_ = 4096;
  long clockTicks_ = 100;

  // --- Host, memory, CPU, load, file systems and network (linux_reader.cpp) ---
  // procRoot_ + "/" + rel.
  std::string procPath(const char* rel) const;
  // Reads procRoot_/rel into scratch_ (reused between calls, so a cycle's
  // reads allocate only while the buffer grows).
  Result<void> readProc(const char* rel);
  std::string scratch_;
  // --- end of linux_reader.cpp block ---
};

}  // namespace orvek::platform::linux_reader
