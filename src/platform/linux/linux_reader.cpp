#include "platform/linux/linux_reader.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/file.h"
#include "platform/linux/proc_parse.h"

namespace orvek::platform::linux_reader {

LinuxReader::LinuxReader(std::string procRoot, std::string etcRoot)
    : procRoot_(std::move(procRoot)), etcRoot_(std::move(etcRoot)) {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  logicalProcessors_ = n < 1 ? 1 : n;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) pageSize_ = page;
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks > 0) clockTicks_ = ticks;
}

std::string LinuxReader::procPath(const char* rel) const {
  std::string path = procRoot_;
  path += '/';
  path += rel;
  return path;
}

Result<void> LinuxReader::readProc(const char* rel) { return readFileInto(procPath(rel), scratch_); }

Result<std::string> LinuxReader::hostname() {
  char buf[HOST_NAME_MAX + 2];
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::unexpected(posixError("gethostname", errno));
  buf[sizeof buf - 1] = '\0';  // a truncated name need not be terminated
  return std::string(buf);
}

Result<HostInfo> LinuxReader::hostInfo() {
  if (auto r = readProc("stat"); !r) return std::unexpected(r.error());
  auto boot = parseBootTime(scratch_);
  if (!boot) return std::unexpected(boot.error());

  HostInfo info;
  info.bootTimeSeconds = *boot;
  // A missing or unreadable os-release leaves the names empty: the caller
  // then keeps the build target's name, which is no failure.
  if (readFileInto(etcRoot_ + "/os-release", scratch_)) {
    OsRelease rel = parseOsRelease(scratch_);
    info.platform = std::move(rel.id);
    info.version = std::move(rel.versionId);
  }
  return info;
}

Result<MemoryStats> LinuxReader::memory() {
  if (auto r = readProc("meminfo"); !r) return std::unexpected(r.error());
  return memoryStats(parseMeminfo(scratch_));
}

Result<SwapStats> LinuxReader::swap() {
  if (auto r = readProc("meminfo"); !r) return std::unexpected(r.error());
  return swapStats(parseMeminfo(scratch_));
}

Result<CpuTimes> LinuxReader::cpuTimes() {
  if (auto r = readProc("stat"); !r) return std::unexpected(r.error());
  return parseCpuTimes(scratch_);
}

Result<LoadAverages> LinuxReader::loadAverages() {
  if (auto r = readProc("loadavg"); !r) return std::unexpected(r.error());
  return parseLoadavg(scratch_);
}

Result<std::vector<Partition>> LinuxReader::partitions() {
  if (auto r = readProc("self/mountinfo"); !r) return std::unexpected(r.error());
  return parseMountinfo(scratch_);
}

Result<DiskUsage> LinuxReader::diskUsage(const std::string& path) {
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(posixError("statvfs " + path, errno));
  return diskUsageFromBlocks(st.f_frsize, st.f_blocks, st.f_bfree, st.f_bavail);
}

Result<std::vector<NetCounters>> LinuxReader::netCounters() {
  if (auto r = readProc("net/dev"); !r) return std::unexpected(r.error());
  return parseNetDev(scratch_);
}

Result<int64_t> LinuxReader::tcpConnectionCount() { return fail("not implemented"); }

}  // namespace orvek::platform::linux_reader
