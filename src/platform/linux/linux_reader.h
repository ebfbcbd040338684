// The Linux statistics reader: reads /proc (under a configurable proc root),
// os-release (under a configurable etc root), fstatfs (statvfs where
// openat2 is missing) and sysconf.
//
// Tests point the roots at fixture trees under tests/fixtures. Every file is
// opened with O_CLOEXEC so that a child process inherits nothing. A process
// or descriptor that vanishes while it is being read is an ordinary outcome:
// the read fails quietly and the caller leaves that one value at zero.
//
// The TCP count takes the machine's set of TCP socket inodes from a
// sock_diag netlink dump when the proc root is the system's own /proc, and
// from the text tables net/tcp and net/tcp6 under the proc root otherwise
// (fixture trees, a host's /proc mounted elsewhere) or when the kernel
// refuses the dump. Both give the same set. The walk of the descriptors
// passes over every process whose network namespace is not the reader's
// own (a container's, say), since those hold other namespaces' sockets.
//
// The per-process and per-descriptor reads go into buffers the reader keeps
// (or onto the stack), so that a collection allocates nothing per process or
// descriptor beyond the names it returns. The TCP count's buffers, which grow
// with the machine's sockets and descriptors, are given back after each
// count. Those buffers are the reader's only state besides its settings, and
// diskUsage touches none of them.
//
// File systems, the OS name and the machine id can be those of the host rather than of the
// reader's own mount namespace (HostView::kPid1): the mount table of PID 1
// (procRoot/1/mountinfo), each usage query through PID 1's root
// (procRoot/1/root followed by the mount point, which stays as the host
// names it) and os-release and the machine id from that same root, with absolute links
// resolved inside it. A service's private mounts, a container's root or a
// file system mounted on the host after start-up then do not change the
// list. When PID 1's table or root cannot be read (no CAP_SYS_PTRACE for a
// process of another user, hidepid, a security module), the reader keeps
// its own view, silently and for its whole life: the choice is made once,
// at construction.
//
// The implementation is split by area: linux_reader.cpp (host, memory, CPU,
// load, file systems, network, TCP count), linux_process.cpp (processes) and
// sock_diag.cpp (the netlink dump).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/inode_set.h"
#include "platform/stats_reader.h"

namespace orvek::platform::linux_reader {

class LinuxReader final : public StatsReader {
 public:
  // Whose file systems and os-release the reader describes.
  enum class HostView {
    kOwn,   // its own mount namespace and root
    kPid1,  // PID 1's, when readable at construction; else its own
  };

  explicit LinuxReader(std::string procRoot = "/proc", std::string etcRoot = "/etc",
                       HostView view = HostView::kOwn);

  // Opens now the files whose content later reads take (os-release, through
  // the host's root where that is the view, and net/tcp and net/tcp6), and
  // from then on reads them again from their start each time: for a process
  // that will be refused opening files for their content. An edit in place
  // is seen at once; a file replaced by a rename is not.
  void holdFiles();

  Result<std::string> hostname() override;
  Result<HostInfo> hostInfo() override;
  // ETC/machine-id, else var/lib/dbus/machine-id beside the etc root (the
  // older place, which D-Bus still reads), through the host's root as
  // os-release is.
  Result<std::string> machineId() override;

  // os-release's names alone, as hostInfo gives them (boot time 0).
  HostInfo hostNames();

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

  // Where the TCP count takes its set of socket inodes from.
  enum class TcpInodeSource {
    kAuto,        // sock_diag on the system's /proc, else or when refused the text tables
    kSockDiag,    // sock_diag only; the count fails when the dump is refused
    kProcTables,  // net/tcp and net/tcp6 under the proc root only
  };
  void setTcpInodeSource(TcpInodeSource source) { tcpSource_ = source; }

  // The root that usage queries, os-release and the machine id go through: empty for the
  // reader's own view, procRoot + "/1/root" for PID 1's.
  const std::string& hostRoot() const { return hostRoot_; }

 private:
  std::string procRoot_;
  std::string etcRoot_;
  // Set once by the constructor, read by diskUsage on any thread.
  std::string hostRoot_;
  int64_t logicalProcessors_ = 1;
  long pageSize_ = 4096;
  long clockTicks_ = 100;

  // A descriptor held for the reader's life; moves with it.
  struct HeldFd {
    int fd = -1;
    HeldFd() = default;
    HeldFd(HeldFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    HeldFd& operator=(HeldFd&& other) noexcept {
      std::swap(fd, other.fd);
      return *this;
    }
    ~HeldFd() {
      if (fd >= 0) ::close(fd);
    }
  };
  // Set by holdFiles(); -1 where a file could not be opened.
  bool held_ = false;
  HeldFd heldOsRelease_;
  HeldFd heldTcp_[2];

  // --- Host, memory, CPU, load, file systems and network (linux_reader.cpp) ---
  // procRoot_ + "/" + rel.
  std::string procPath(const char* rel) const;
  // Reads procRoot_/rel into scratch_ (reused between calls, so a cycle's
  // reads allocate only while the buffer grows).
  Result<void> readProc(const char* rel);
  std::string scratch_;
  TcpInodeSource tcpSource_ = TcpInodeSource::kAuto;
  // Fills tcpInodes_ from the chosen source.
  Result<void> loadTcpInodes();
  // Filled and given back by each TCP count.
  std::vector<uint64_t> inodeList_;
  InodeSet tcpInodes_;
  // getdents64 buffers: one for the proc root (kept), one for a descriptor
  // folder (given back after each TCP count).
  std::unique_ptr<char[]> procDirBuf_;
  std::unique_ptr<char[]> fdDirBuf_;
  // --- end of linux_reader.cpp block ---

  // --- Processes (linux_process.cpp) ---
  // procRoot_/PID/name in pidPath_ (reused), as a C string.
  const char* pidPath(int32_t pid, const char* name);
  std::string pidPath_;
  size_t lastProcessCount_ = 0;
  // --- end of linux_process.cpp block ---
};

}  // namespace orvek::platform::linux_reader
