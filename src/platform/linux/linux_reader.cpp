#include "platform/linux/linux_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>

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

// The TCP count runs in two steps: the set of inodes of the machine's TCP
// sockets, then one walk over every process's descriptors that counts the
// links to a socket of that set. The set's source is the proc tables; a
// netlink query can replace tcpSocketInodes without touching the walk.
namespace {

// Sorted inodes, looked up by binary search.
class InodeSet {
 public:
  explicit InodeSet(std::vector<uint64_t> inodes) : inodes_(std::move(inodes)) {
    std::sort(inodes_.begin(), inodes_.end());
    inodes_.erase(std::unique(inodes_.begin(), inodes_.end()), inodes_.end());
  }
  [[nodiscard]] bool empty() const { return inodes_.empty(); }
  [[nodiscard]] bool contains(uint64_t inode) const {
    return std::binary_search(inodes_.begin(), inodes_.end(), inode);
  }

 private:
  std::vector<uint64_t> inodes_;
};

// Owns a descriptor for the length of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Calls fn(name, type) for every entry of the directory open at dirfd, with
// getdents64 into buf (no allocation per entry), until fn returns false.
// Returns false when reading the directory failed part way (a process that
// exited, say).
template <typename Fn>
bool forEachEntry(int dirfd, char* buf, size_t cap, Fn&& fn) {
  for (;;) {
    ssize_t n = ::getdents64(dirfd, buf, cap);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + off);
      if (!fn(d->d_name, d->d_type)) return true;
      off += d->d_reclen;
    }
  }
}

bool isAllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

constexpr size_t kDirBufBytes = 32 * 1024;

// Inodes of every row of net/tcp and net/tcp6. A kernel without IPv6 has no
// net/tcp6, which is no failure; any other unreadable table is.
Result<std::vector<uint64_t>> tcpSocketInodes(const std::string& procRoot, std::string& scratch) {
  std::vector<uint64_t> inodes;
  for (const char* rel : {"/net/tcp", "/net/tcp6"}) {
    std::string path = procRoot + rel;
    if (auto r = readFileInto(path, scratch); !r) {
      struct stat st {};
      bool ipv6Absent = rel[8] == '6' && ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
      if (ipv6Absent) continue;
      return std::unexpected(r.error());
    }
    appendTcpInodes(scratch, inodes);
  }
  return inodes;
}

// Counts, over every numeric entry of the proc root, the descriptors whose
// link reads "socket:[N]" with N in `sockets`. A process or descriptor
// folder that vanishes or cannot be read is passed over.
Result<int64_t> countSocketHolders(const std::string& procRoot, const InodeSet& sockets) {
  Fd proc(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return std::unexpected(posixError("open " + procRoot, errno));
  if (sockets.empty()) return 0;

  auto procBuf = std::make_unique_for_overwrite<char[]>(kDirBufBytes);
  auto fdBuf = std::make_unique_for_overwrite<char[]>(kDirBufBytes);
  // "PID/fd": a pid has at most 10 digits.
  char fdPath[32];
  // "socket:[N]" needs at most 29 bytes; a longer link is no socket.
  char link[64];
  int64_t count = 0;

  bool listed =
      forEachEntry(proc.get(), procBuf.get(), kDirBufBytes, [&](const char* name, unsigned char type) {
        if ((type != DT_DIR && type != DT_UNKNOWN) || !isAllDigits(name)) return true;
        size_t len = std::strlen(name);
        if (len > 10) return true;
        std::memcpy(fdPath, name, len);
        std::memcpy(fdPath + len, "/fd", 4);
        Fd fds(::openat(proc.get(), fdPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fds.get() < 0) return true;
        forEachEntry(fds.get(), fdBuf.get(), kDirBufBytes, [&](const char* fdName, unsigned char fdType) {
          if (fdName[0] == '.' || (fdType != DT_LNK && fdType != DT_UNKNOWN)) return true;
          ssize_t n = ::readlinkat(fds.get(), fdName, link, sizeof link);
          if (n < 0) {
            // Access is granted or refused for the whole process: one refusal
            // ends its walk instead of costing a call per descriptor.
            return errno != EACCES && errno != EPERM;
          }
          if (n == 0 || static_cast<size_t>(n) >= sizeof link) return true;
          auto inode = parseSocketLink(std::string_view(link, static_cast<size_t>(n)));
          if (inode && sockets.contains(*inode)) ++count;
          return true;
        });
        return true;
      });
  if (!listed) return std::unexpected(posixError("getdents " + procRoot, errno));
  return count;
}

}  // namespace

Result<int64_t> LinuxReader::tcpConnectionCount() {
  auto inodes = tcpSocketInodes(procRoot_, scratch_);
  if (!inodes) return std::unexpected(inodes.error());
  return countSocketHolders(procRoot_, InodeSet(std::move(*inodes)));
}

}  // namespace orvek::platform::linux_reader
