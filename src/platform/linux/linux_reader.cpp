#include "platform/linux/linux_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "base/file.h"
#include "platform/linux/dir_walk.h"
#include "platform/linux/proc_parse.h"
#include "platform/linux/proc_parse_process.h"
#include "platform/linux/sock_diag.h"

namespace orvek::platform::linux_reader {

namespace {

constexpr size_t kMaxOsReleaseBytes = 64u << 10;

// Reads `path` as seen from inside the folder `root`: absolute links and
// ".." stay inside it (openat2 with RESOLVE_IN_ROOT), as they do for the
// processes whose root it is. Without openat2 (an old kernel, a system call
// filter) the plain path below `root` is read.
// Opens `path` as seen from inside the folder `root`: absolute links and
// ".." stay inside it (openat2 with RESOLVE_IN_ROOT), as they do for the
// processes whose root it is. Without openat2 (an old kernel, a system call
// filter) the plain path below `root` is opened.
Result<int> openFileInRoot(const std::string& root, const std::string& path) {
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(posixError("open " + root, errno));
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT;
  long fd = ::syscall(SYS_openat2, dir.get(), path.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = ::open((root + path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(posixError("open " + root + path, errno));
  return static_cast<int>(fd);
}

Result<void> readFileInRoot(const std::string& root, const std::string& path, std::string& out) {
  auto fd = openFileInRoot(root, path);
  if (!fd) return std::unexpected(fd.error());
  Fd file(*fd);
  return readFdInto(file.get(), root + path, out, kMaxOsReleaseBytes);
}

// A held file's content, read again from its start.
Result<void> rereadHeld(int fd, const std::string& name, std::string& out, size_t maxBytes) {
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + name + ": not held", ENOENT));
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(posixError("lseek " + name, errno));
  return readFdInto(fd, name, out, maxBytes);
}

}  // namespace

LinuxReader::LinuxReader(std::string procRoot, std::string etcRoot, HostView view)
    : procRoot_(std::move(procRoot)), etcRoot_(std::move(etcRoot)) {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  logicalProcessors_ = n < 1 ? 1 : n;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) pageSize_ = page;
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks > 0) clockTicks_ = ticks;

  if (view == HostView::kPid1) {
    // Following PID 1's root link needs ptrace read access to it; a mount
    // table that cannot be read or lists nothing counts as refused too.
    std::string root = procPath("1/root");
    Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0 && readProc("1/mountinfo") && !parseMountinfo(scratch_).empty()) {
      hostRoot_ = std::move(root);
    }
  }
}

void LinuxReader::holdFiles() {
  if (held_) return;
  held_ = true;
  const std::string osRelease = etcRoot_ + "/os-release";
  auto fd = hostRoot_.empty() ? Result<int>(::open(osRelease.c_str(), O_RDONLY | O_CLOEXEC))
                              : openFileInRoot(hostRoot_, osRelease);
  heldOsRelease_.fd = fd ? *fd : -1;
  heldTcp_[0].fd = ::open(procPath("net/tcp").c_str(), O_RDONLY | O_CLOEXEC);
  heldTcp_[1].fd = ::open(procPath("net/tcp6").c_str(), O_RDONLY | O_CLOEXEC);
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

  HostInfo info = hostNames();
  info.bootTimeSeconds = *boot;
  return info;
}

HostInfo LinuxReader::hostNames() {
  HostInfo info;
  // A missing or unreadable os-release leaves the names empty: the caller
  // then keeps the build target's name, which is no failure.
  auto osRelease = held_
                       ? rereadHeld(heldOsRelease_.fd, etcRoot_ + "/os-release", scratch_, kMaxOsReleaseBytes)
                   : hostRoot_.empty() ? readFileInto(etcRoot_ + "/os-release", scratch_)
                                       : readFileInRoot(hostRoot_, etcRoot_ + "/os-release", scratch_);
  if (osRelease) {
    OsRelease rel = parseOsRelease(scratch_);
    info.platform = std::move(rel.id);
    info.version = std::move(rel.versionId);
  }
  return info;
}

// A machine id is 32 hexadecimal digits; a file that is empty (a system's
// first boot) or only white space names none, and the older place is tried.
// The failure returned is the first place's, which is where the id belongs.
Result<std::string> LinuxReader::machineId() {
  const size_t slash = etcRoot_.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : etcRoot_.substr(0, slash);
  std::optional<Error> first;
  for (const std::string& path : {etcRoot_ + "/machine-id", parent + "/var/lib/dbus/machine-id"}) {
    std::string text;
    auto read = hostRoot_.empty() ? readFileInto(path, text, kMaxOsReleaseBytes)
                                  : readFileInRoot(hostRoot_, path, text);
    if (read) {
      const std::string_view id = ascii::trimBlanksAndLineBreaks(text);
      if (!id.empty()) return std::string(id);
    }
    if (!first) first = read ? Error(hostRoot_ + path + ": empty") : read.error();
  }
  return std::unexpected(*first);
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
  if (auto r = readProc(hostRoot_.empty() ? "self/mountinfo" : "1/mountinfo"); !r)
    return std::unexpected(r.error());
  return parseMountinfo(scratch_);
}

// The mount point is opened from a descriptor of the host's root, with no
// symbolic link followed on the way (openat2 with RESOLVE_IN_ROOT and
// RESOLVE_NO_SYMLINKS), and queried through that descriptor: a mount point
// that was renamed and replaced by a link after the listing cannot send the
// query elsewhere, the refused link fails it instead (ELOOP). O_PATH asks
// nothing of the file system but the lookup that a query by name makes too,
// so a hung mount holds the open no longer than it held statvfs, and no
// automount is set off. O_NOFOLLOW stays out: with O_PATH it would open a
// link in the last place as itself, and the query would describe the file
// system that holds the link. Where openat2 is missing (an old kernel, or a
// system call filter that refuses it) the query goes by name as it did.
Result<DiskUsage> LinuxReader::diskUsage(const std::string& path) {
  // The mount point as the host names it, reached through the host's root.
  const std::string full = hostRoot_ + path;
  const char* rootPath = hostRoot_.empty() ? "/" : hostRoot_.c_str();
  Fd root(::open(rootPath, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(posixError(std::string("open ") + rootPath, errno));
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);

  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    struct statvfs st {};
    int rc;
    do {
      rc = ::statvfs(full.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(posixError("statvfs " + full, errno));
    return diskUsageFromBlocks(st.f_frsize, st.f_blocks, st.f_bfree, st.f_bavail);
  }
  if (fd < 0) return std::unexpected(posixError("open " + full, errno));
  Fd mount(static_cast<int>(fd));
  struct statfs st {};
  int rc;
  do {
    rc = ::fstatfs(mount.get(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(posixError("fstatfs " + full, errno));
  // The fragment size, as statvfs gives it: the block size where a file
  // system reports none.
  const uint64_t blockSize =
      st.f_frsize != 0 ? static_cast<uint64_t>(st.f_frsize) : static_cast<uint64_t>(st.f_bsize);
  return diskUsageFromBlocks(blockSize, st.f_blocks, st.f_bfree, st.f_bavail);
}

Result<std::vector<NetCounters>> LinuxReader::netCounters() {
  if (auto r = readProc("net/dev"); !r) return std::unexpected(r.error());
  return parseNetDev(scratch_);
}

// The TCP count runs in two steps: the set of inodes of the machine's TCP
// sockets (from sock_diag or the text tables), then one walk over every
// process's descriptors that counts the links to a socket of that set.
namespace {

// Inodes of every row of net/tcp and net/tcp6. A kernel without IPv6 has no
// net/tcp6, which is no failure; any other unreadable table is.
// With `held`, the two tables are read again from descriptors opened
// earlier (-1: the table could not be opened then).
Result<void> tcpTableInodes(const std::string& procRoot, std::string& scratch, std::vector<uint64_t>& out,
                            const int* held) {
  for (const char* rel : {"/net/tcp", "/net/tcp6"}) {
    std::string path = procRoot + rel;
    const int which = rel[8] == '6' ? 1 : 0;
    auto r =
        held != nullptr ? rereadHeld(held[which], path, scratch, kMaxFileBytes) : readFileInto(path, scratch);
    if (!r) {
      const bool ipv6Absent = rel[8] == '6' && r.error().isNotFound();
      if (ipv6Absent) continue;
      return std::unexpected(r.error());
    }
    appendTcpInodes(scratch, out);
  }
  return {};
}

// The network namespace link ("net:[N]") of `rel` under the proc root open
// at procFd, in buf; 0 when it cannot be read.
size_t readNetNamespace(int procFd, const char* rel, char* buf, size_t cap) {
  ssize_t n = ::readlinkat(procFd, rel, buf, cap);
  if (n <= 0 || static_cast<size_t>(n) >= cap) return 0;
  return static_cast<size_t>(n);
}

// Counts, over every numeric entry of the proc root open at procFd, the
// descriptors whose link reads "socket:[N]" with N in `sockets`. A process or
// descriptor folder that vanishes or cannot be read is passed over.
//
// The set holds the sockets of the reader's own network namespace (the
// dump's, or the one whose tables the proc root's net/ shows, which is
// self's). A process in another namespace (a container, a service with a
// private network) holds that namespace's sockets, so its descriptors are
// not walked: one link read per process instead of one per descriptor.
// When either link cannot be read (no ptrace access to that process, a
// fixture tree without them), the process is walked as before, so nothing
// that was counted is lost. A socket that was handed to a process in
// another namespace, over a unix socket or across unshare(2), is the one
// holder passed over.
Result<int64_t> countSocketHolders(int procFd, const std::string& procRoot, const InodeSet& sockets,
                                   char* procBuf, char* fdBuf) {
  // "PID/fd" and "PID/ns/net": a pid has at most 10 digits.
  char fdPath[32];
  // "socket:[N]" needs at most 29 bytes; a longer link is no socket.
  char link[64];
  char ownNet[64];
  const size_t ownNetLen = readNetNamespace(procFd, "self/ns/net", ownNet, sizeof ownNet);
  int64_t count = 0;

  bool listed = forEachEntry(procFd, procBuf, kDirBufBytes, [&](const char* name, unsigned char type) {
    if ((type != DT_DIR && type != DT_UNKNOWN) || !parsePidName(name)) return true;
    size_t len = std::strlen(name);
    std::memcpy(fdPath, name, len);
    if (ownNetLen != 0) {
      std::memcpy(fdPath + len, "/ns/net", 8);
      const size_t netLen = readNetNamespace(procFd, fdPath, link, sizeof link);
      if (netLen != 0 && std::string_view(link, netLen) != std::string_view(ownNet, ownNetLen)) return true;
    }
    std::memcpy(fdPath + len, "/fd", 4);
    Fd fds(::openat(procFd, fdPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fds.get() < 0) return true;
    forEachEntry(
        fds.get(), fdBuf, kDirBufBytes,
        [&](const char* fdName, unsigned char fdType) {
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
        },
        /*shortReadEnds=*/true);
    return true;
  });
  if (!listed) return std::unexpected(posixError("getdents " + procRoot, errno));
  return count;
}

}  // namespace

Result<void> LinuxReader::loadTcpInodes() {
  inodeList_.clear();
  const bool systemProc = procRoot_ == "/proc";
  bool fromDump = false;
  if (tcpSource_ == TcpInodeSource::kSockDiag || (tcpSource_ == TcpInodeSource::kAuto && systemProc)) {
    auto dumped = dumpTcpInodes(inodeList_);
    if (!dumped && tcpSource_ == TcpInodeSource::kSockDiag) return dumped;
    fromDump = dumped.has_value();
    // A refused dump (a kernel without sock_diag, a seccomp filter) falls
    // back to the text tables, from scratch.
    if (!fromDump) inodeList_.clear();
  }
  if (!fromDump) {
    const int heldTcpFds[2] = {heldTcp_[0].fd, heldTcp_[1].fd};
    if (auto r = tcpTableInodes(procRoot_, scratch_, inodeList_, held_ ? heldTcpFds : nullptr); !r) return r;
  }
  tcpInodes_.clear();
  tcpInodes_.reserve(inodeList_.size());
  for (uint64_t inode : inodeList_) tcpInodes_.insert(inode);
  return {};
}

Result<int64_t> LinuxReader::tcpConnectionCount() {
  Fd proc(::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return std::unexpected(posixError("open " + procRoot_, errno));
  // The inode list, the set and the descriptor-folder buffer grow with the
  // machine's sockets and descriptors (hundreds of kB on a busy host); they
  // are given back after the count instead of being held while the agent
  // sleeps. Refilling them costs a few allocations a cycle.
  struct Release {
    LinuxReader& r;
    ~Release() {
      r.inodeList_ = {};
      r.tcpInodes_.release();
      r.fdDirBuf_.reset();
    }
  } release{*this};
  if (auto r = loadTcpInodes(); !r) return std::unexpected(r.error());
  if (tcpInodes_.empty()) return 0;
  if (!procDirBuf_) procDirBuf_ = std::make_unique_for_overwrite<char[]>(kDirBufBytes);
  if (!fdDirBuf_) fdDirBuf_ = std::make_unique_for_overwrite<char[]>(kDirBufBytes);
  return countSocketHolders(proc.get(), procRoot_, tcpInodes_, procDirBuf_.get(), fdDirBuf_.get());
}

}  // namespace orvek::platform::linux_reader
