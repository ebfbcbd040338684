// Placeholder: replaced by the real reader.
#include "platform/linux/linux_reader.h"

namespace orvek::platform::linux_reader {

LinuxReader::LinuxReader(std::string procRoot, std::string etcRoot)
    : procRoot_(std::move(procRoot)), etcRoot_(std::move(etcRoot)) {}

Result<std::string> LinuxReader::hostname() { return fail("not implemented"); }
Result<HostInfo> LinuxReader::hostInfo() { return fail("not implemented"); }
Result<MemoryStats> LinuxReader::memory() { return fail("not implemented"); }
Result<SwapStats> LinuxReader::swap() { return fail("not implemented"); }
Result<CpuTimes> LinuxReader::cpuTimes() { return fail("not implemented"); }
Result<LoadAverages> LinuxReader::loadAverages() { return fail("not implemented"); }
Result<std::vector<Partition>> LinuxReader::partitions() { return fail("not implemented"); }
Result<DiskUsage> LinuxReader::diskUsage(const std::string&) { return fail("not implemented"); }
Result<std::vector<NetCounters>> LinuxReader::netCounters() { return fail("not implemented"); }
Result<int64_t> LinuxReader::tcpConnectionCount() { return fail("not implemented"); }

}  // namespace orvek::platform::linux_reader
