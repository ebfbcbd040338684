// The system statistics reader: every value the samplers collect comes
// through this interface, so that the samplers' rules can be tested against
// a fake and the operating system's sources against fixture trees.
//
// Units are fixed here: bytes, seconds, percentages 0..100 (a process's CPU
// percentage can exceed 100). A failed read returns an Error; the samplers
// decide what a failure leaves in the record. A reader is used from the
// report cycle's thread and keeps no state between calls except what it
// reads once at construction (the processor count).
//
// One exception: diskUsage runs on a worker thread of the disk sampler,
// which waits for it only up to a deadline and may leave it hanging on a
// file system that does not answer. So diskUsage must be safe to call from
// any thread, several at once and alongside the other operations (it may
// touch no state of the reader), and the reader must outlive every such
// call: the agent's reader lives as long as the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvek::platform {

struct HostInfo {
  uint64_t bootTimeSeconds = 0;  // seconds since the epoch
  std::string platform;          // lower case, empty when unknown
  std::string version;           // lower case, may be empty
};

struct MemoryStats {
  uint64_t totalBytes = 0;
  uint64_t usedBytes = 0;
  uint64_t freeBytes = 0;
  double usedPercent = 0;
};

struct SwapStats {
  uint64_t totalBytes = 0;
  uint64_t usedBytes = 0;
  double usedPercent = 0;
};

// Cumulative time per processor state since boot, in any unit.
struct CpuTimes {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
  uint64_t irq = 0, softirq = 0, steal = 0, guest = 0, guestNice = 0;
};

struct LoadAverages {
  double load1 = 0, load5 = 0, load15 = 0;
};

struct Partition {
  std::string device;
  std::string mountpoint;  // decoded, byte for byte
  std::string fstype;
  std::string options;
};

struct DiskUsage {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;  // available to unprivileged users
  uint64_t usedBytes = 0;
  double usedPercent = 0;
};

struct NetCounters {
  std::string name;
  uint64_t bytesSent = 0, bytesRecv = 0, packetsSent = 0, packetsRecv = 0;
};

// A process as the listing found it.
struct ProcessHandle {
  int32_t pid = 0;
};

class StatsReader {
 public:
  virtual ~StatsReader() = default;

  // Host frame.
  [[nodiscard]] virtual Result<std::string> hostname() = 0;
  [[nodiscard]] virtual Result<HostInfo> hostInfo() = 0;
  // The machine id of the host whose OS the reader describes, without the
  // white space around it. Fails when no machine id file is readable and
  // non-empty.
  [[nodiscard]] virtual Result<std::string> machineId() = 0;

  // Memory, CPU and load.
  [[nodiscard]] virtual Result<MemoryStats> memory() = 0;
  [[nodiscard]] virtual Result<SwapStats> swap() = 0;
  // Read once when the reader is made; at least 1.
  [[nodiscard]] virtual int64_t logicalProcessors() = 0;
  [[nodiscard]] virtual Result<CpuTimes> cpuTimes() = 0;
  [[nodiscard]] virtual Result<LoadAverages> loadAverages() = 0;

  // File systems. `partitions` lists every mount, virtual ones included.
  [[nodiscard]] virtual Result<std::vector<Partition>> partitions() = 0;
  [[nodiscard]] virtual Result<DiskUsage> diskUsage(const std::string& path) = 0;

  // Network.
  [[nodiscard]] virtual Result<std::vector<NetCounters>> netCounters() = 0;
  // TCP sockets (IPv4 and IPv6, any state) held open by processes, counted
  // once per process and descriptor that holds them.
  [[nodiscard]] virtual Result<int64_t> tcpConnectionCount() = 0;

  // Processes, in ascending order of identifier.
  [[nodiscard]] virtual Result<std::vector<ProcessHandle>> processes() = 0;
  [[nodiscard]] virtual Result<std::string> processName(ProcessHandle& p) = 0;
  [[nodiscard]] virtual Result<uint64_t> processResidentBytes(ProcessHandle& p) = 0;
  [[nodiscard]] virtual Result<double> processCpuPercent(ProcessHandle& p) = 0;
};

}  // namespace orvek::platform
