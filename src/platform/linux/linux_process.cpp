// The process operations of the Linux reader: the listing of the proc root
// and, per process, its name (comm, with cmdline for names that may have
// been cut), resident memory (statm) and lifetime CPU percentage (stat and
// the proc root's uptime). A process that ends while it is being read makes
// that one query fail, which the sampler treats as an ordinary outcome.
//
// These queries run for every process of every collection, so each file is
// read into a stack buffer sized for what the kernel writes there; only a
// file that overflows it (a fixture's odd content) is read again in full
// into the reader's scratch string. A command line is read only up to the
// end of its first argument, in pieces.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "platform/linux/dir_walk.h"
#include "platform/linux/linux_reader.h"
#include "platform/linux/proc_parse_process.h"

namespace orvek::platform::linux_reader {

namespace {

// Reads the file at path into buf. When it does not fit, reads it again
// whole into `big` and returns a view of that instead. With `shortReadEnds`,
// a read that returns less than it was asked for ends the file: the kernel
// writes comm, statm, stat and uptime in one piece on the first read, so the
// read that would only return 0 is saved (a file that does not fit still
// goes through readFileInto, which reads to the end).
Result<std::string_view> readSmallFile(const char* path, char* buf, size_t cap, std::string& big,
                                       bool shortReadEnds = false) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(posixError(std::string("open ") + path, errno));
  size_t len = 0;
  while (len < cap) {
    ssize_t n = ::read(fd.get(), buf + len, cap - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posixError(std::string("read ") + path, errno));
    }
    if (n == 0) return std::string_view(buf, len);
    len += static_cast<size_t>(n);
    if (shortReadEnds && len < cap) return std::string_view(buf, len);
  }
  if (auto r = readFileInto(path, big); !r) return std::unexpected(r.error());
  return std::string_view(big);
}

// The name from a command line, read in pieces up to the end of its first
// argument (the first NUL), the end of the file or kMaxFirstArgument bytes,
// whichever comes first: the other arguments are never read, and a huge
// first argument costs its reads but no memory.
Result<std::string> readNameFromCommandLine(const char* path, std::string_view shortName) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(posixError(std::string("open ") + path, errno));
  char buf[4096];
  CommandLineName name;
  size_t total = 0;
  while (total < kMaxFirstArgument) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kMaxFirstArgument - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posixError(std::string("read ") + path, errno));
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (name.add(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  return name.name(shortName);
}

}  // namespace

const char* LinuxReader::pidPath(int32_t pid, const char* name) {
  pidPath_.assign(procRoot_);
  pidPath_ += '/';
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, pid);
  (void)ec;
  pidPath_.append(digits, end);
  pidPath_ += '/';
  pidPath_ += name;
  return pidPath_.c_str();
}

Result<std::vector<ProcessHandle>> LinuxReader::processes() {
  Fd proc(::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return std::unexpected(posixError("open " + procRoot_, errno));
  if (!procDirBuf_) procDirBuf_ = std::make_unique_for_overwrite<char[]>(kDirBufBytes);
  std::vector<ProcessHandle> list;
  list.reserve(lastProcessCount_ + lastProcessCount_ / 8 + 16);
  bool listed =
      forEachEntry(proc.get(), procDirBuf_.get(), kDirBufBytes, [&](const char* name, unsigned char) {
        if (auto pid = parsePidName(name)) {
          ProcessHandle h;
          h.pid = *pid;
          list.push_back(h);
        }
        return true;
      });
  if (!listed) return std::unexpected(posixError("getdents " + procRoot_, errno));
  // Directory order is the file system's, not numeric.
  std::sort(list.begin(), list.end(),
            [](const ProcessHandle& a, const ProcessHandle& b) { return a.pid < b.pid; });
  lastProcessCount_ = list.size();
  return list;
}

Result<std::string> LinuxReader::processName(ProcessHandle& p) {
  // comm holds at most 15 bytes and a line break.
  char commBuf[64];
  auto comm = readSmallFile(pidPath(p.pid, "comm"), commBuf, sizeof commBuf, scratch_, true);
  if (!comm) return std::unexpected(comm.error());
  std::string_view shortName = parseComm(*comm);
  if (shortName.size() < kCommMayBeCut) return std::string(shortName);

  // The kernel keeps at most 15 characters: the command line has the rest.
  return readNameFromCommandLine(pidPath(p.pid, "cmdline"), shortName);
}

Result<uint64_t> LinuxReader::processResidentBytes(ProcessHandle& p) {
  // Seven counters of at most 20 digits each.
  char buf[256];
  const char* path = pidPath(p.pid, "statm");
  auto text = readSmallFile(path, buf, sizeof buf, scratch_, true);
  if (!text) return std::unexpected(text.error());
  auto pages = parseStatmResidentPages(*text);
  if (!pages) return std::unexpected(pages.error().wrap(path));
  const auto pageBytes = static_cast<uint64_t>(pageSize_);
  if (pageBytes != 0 && *pages > UINT64_MAX / pageBytes) {
    return fail(std::string(path) + ": resident size overflows");
  }
  return *pages * pageBytes;
}

Result<double> LinuxReader::processCpuPercent(ProcessHandle& p) {
  // 52 counters and a name of at most 64 bytes.
  char statBuf[1536];
  const char* statPath = pidPath(p.pid, "stat");
  auto statText = readSmallFile(statPath, statBuf, sizeof statBuf, scratch_, true);
  if (!statText) return std::unexpected(statText.error());
  auto st = parseProcStat(*statText);
  if (!st) return std::unexpected(st.error().wrap(statPath));
  const uint64_t cpuTicks = st->utimeTicks + st->stimeTicks;
  const uint64_t startTicks = st->startTimeTicks;

  char uptimeBuf[128];
  const std::string uptimePath = procRoot_ + "/uptime";
  auto uptimeText = readSmallFile(uptimePath.c_str(), uptimeBuf, sizeof uptimeBuf, scratch_, true);
  if (!uptimeText) return std::unexpected(uptimeText.error());
  auto uptime = parseUptimeSeconds(*uptimeText);
  if (!uptime) return std::unexpected(uptime.error().wrap(uptimePath));

  return lifetimeCpuPercent(cpuTicks, startTicks, *uptime, clockTicks_);
}

}  // namespace orvek::platform::linux_reader
