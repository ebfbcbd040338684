/*
 * Answers each StatsReader call from values a test has stored, without asking the system. The
 * constructor fills the plain results with named failures, and the add and set helpers replace
 * them with data. The overrides then read that shared state: plain results and map entries are
 * returned as copies and serve again on the next call, while queued answers are used up one by
 * one. Lookups by path or pid end in the same kind of named failure when nothing matches.
 */
#include "support/fake_reader.h"

#include <utility>

namespace orvek::testing {

using orvek::Error;

Error fakeFailure(const std::string& what) { return Error("fake: " + what + " not set"); }

namespace {

// A stored failure is returned as it is; only an absent key builds a new one, worded with `what`.
template <typename T, typename K>
orvek::Result<T> lookup(const std::map<K, orvek::Result<T>>& m, const K& key, const std::string& what) {
  auto it = m.find(key);
  if (it == m.end()) return std::unexpected(fakeFailure(what));
  return it->second;
}

}  // namespace

// Every operation fails until the test sets it.
FakeReader::FakeReader()
    : hostnameResult(std::unexpected(fakeFailure("hostname"))),
      hostInfoResult(std::unexpected(fakeFailure("hostInfo"))),
      machineIdResult(std::unexpected(fakeFailure("machineId"))),
      memoryResult(std::unexpected(fakeFailure("memory"))),
      swapResult(std::unexpected(fakeFailure("swap"))),
      cpuTimesResult(std::unexpected(fakeFailure("cpuTimes"))),
      loadResult(std::unexpected(fakeFailure("loadAverages"))),
      partitionsResult(std::unexpected(fakeFailure("partitions"))),
      netCountersResult(std::unexpected(fakeFailure("netCounters"))),
      tcpCountResult(std::unexpected(fakeFailure("tcpConnectionCount"))),
      processesResult(std::unexpected(fakeFailure("processes"))) {}

// The first call turns a failed listing into an empty success; later calls append to what is
// there. Only the listing is scripted: diskUsage() for the mountpoint still fails until its own
// answer is set.
void FakeReader::addPartition(std::string mountpoint, std::string fstype) {
  if (!partitionsResult) partitionsResult.emplace();
  platform::Partition p;
  p.device = "fake";
  p.mountpoint = std::move(mountpoint);
  p.fstype = std::move(fstype);
  partitionsResult->push_back(std::move(p));
}

// Overwrites an earlier answer for the same path. The numbers are stored as given, with no check
// that they agree. A queue for the path that still holds answers goes first.
void FakeReader::setDiskUsage(const std::string& path, uint64_t totalBytes, uint64_t usedBytes,
                              uint64_t freeBytes, double usedPercent) {
  platform::DiskUsage u;
  u.totalBytes = totalBytes;
  u.usedBytes = usedBytes;
  u.freeBytes = freeBytes;
  u.usedPercent = usedPercent;
  diskUsageByPath.insert_or_assign(path, u);
}

// Adds the handle and its three answers together, so later queries by this pid find their key. A
// repeated pid is listed twice, but both entries then get the latest values.
void FakeReader::addProcess(int32_t pid, std::string name, uint64_t residentBytes, double cpuPercent) {
  if (!processesResult) processesResult.emplace();
  platform::ProcessHandle h;
  h.pid = pid;
  processesResult->push_back(h);
  nameByPid.insert_or_assign(pid, std::move(name));
  residentBytesByPid.insert_or_assign(pid, residentBytes);
  cpuPercentByPid.insert_or_assign(pid, cpuPercent);
}

orvek::Result<std::string> FakeReader::hostname() {
  ++hostnameCalls;
  return hostnameResult;
}

orvek::Result<std::string> FakeReader::machineId() {
  ++machineIdCalls;
  return machineIdResult;
}

orvek::Result<platform::HostInfo> FakeReader::hostInfo() {
  ++hostInfoCalls;
  return hostInfoResult;
}

orvek::Result<platform::MemoryStats> FakeReader::memory() {
  ++memoryCalls;
  return memoryResult;
}

orvek::Result<platform::SwapStats> FakeReader::swap() {
  ++swapCalls;
  return swapResult;
}

int64_t FakeReader::logicalProcessors() {
  ++logicalProcessorsCalls;
  return logicalProcessorCount;
}

orvek::Result<platform::CpuTimes> FakeReader::cpuTimes() {
  ++cpuTimesCalls;
  // With two answers queued, the first two calls take them and the third gets cpuTimesResult.
  if (!cpuTimesQueue.empty()) {
    auto r = std::move(cpuTimesQueue.front());
    cpuTimesQueue.pop_front();
    return r;
  }
  return cpuTimesResult;
}

orvek::Result<platform::LoadAverages> FakeReader::loadAverages() {
  ++loadCalls;
  return loadResult;
}

orvek::Result<std::vector<platform::Partition>> FakeReader::partitions() {
  ++partitionsCalls;
  return partitionsResult;
}

orvek::Result<platform::DiskUsage> FakeReader::diskUsage(const std::string& path) {
  // Held until the return, so one worker's log entry, queue pop and lookup cannot mix with
  // another's.
  std::lock_guard lock(diskUsageMutex_);
  // Logged before the lookup, so queries that fail are listed too.
  diskUsageQueries.push_back(path);
  if (auto q = diskUsageQueueByPath.find(path); q != diskUsageQueueByPath.end() && !q->second.empty()) {
    auto r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  return lookup(diskUsageByPath, path, "diskUsage(" + path + ")");
}

orvek::Result<std::vector<platform::NetCounters>> FakeReader::netCounters() {
  ++netCountersCalls;
  return netCountersResult;
}

orvek::Result<int64_t> FakeReader::tcpConnectionCount() {
  ++tcpCountCalls;
  return tcpCountResult;
}

orvek::Result<std::vector<platform::ProcessHandle>> FakeReader::processes() {
  ++processesCalls;
  return processesResult;
}

// Only the pid selects the answer. For an unset pid 42 the error reads "fake: processName(42) not
// set".
orvek::Result<std::string> FakeReader::processName(platform::ProcessHandle& p) {
  ++processNameCalls;
  return lookup(nameByPid, p.pid, "processName(" + std::to_string(p.pid) + ")");
}

orvek::Result<uint64_t> FakeReader::processResidentBytes(platform::ProcessHandle& p) {
  ++residentBytesCalls;
  return lookup(residentBytesByPid, p.pid, "processResidentBytes(" + std::to_string(p.pid) + ")");
}

orvek::Result<double> FakeReader::processCpuPercent(platform::ProcessHandle& p) {
  ++cpuPercentCalls;
  return lookup(cpuPercentByPid, p.pid, "processCpuPercent(" + std::to_string(p.pid) + ")");
}

}  // namespace orvek::testing
