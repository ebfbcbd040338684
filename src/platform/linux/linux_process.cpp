// The process operations of the Linux reader: the listing of the proc root
// and, per process, its name (comm, with cmdline for names that may have
// been cut), resident memory (statm) and lifetime CPU percentage (stat and
// the proc root's uptime). A process that ends while it is being read makes
// that one query fail, which the sampler treats as an ordinary outcome.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/linux/linux_reader.h"
#include "platform/linux/proc_parse_process.h"

namespace orvek::platform::linux_reader {

namespace {

std::string processFile(const std::string& procRoot, int32_t pid, const char* name) {
  std::string path = procRoot;
  path += '/';
  path += std::to_string(pid);
  path += '/';
  path += name;
  return path;
}

}  // namespace

Result<std::vector<ProcessHandle>> LinuxReader::processes() {
  int fd = ::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(posixError("open " + procRoot_, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(posixError("opendir " + procRoot_, err));
  }
  std::vector<ProcessHandle> list;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(dir);
        return std::unexpected(posixError("readdir " + procRoot_, err));
      }
      break;
    }
    if (auto pid = parsePidName(entry->d_name)) {
      ProcessHandle h;
      h.pid = *pid;
      list.push_back(h);
    }
  }
  ::closedir(dir);
  // Directory order is the file system's, not numeric.
  std::sort(list.begin(), list.end(),
            [](const ProcessHandle& a, const ProcessHandle& b) { return a.pid < b.pid; });
  return list;
}

Result<std::string> LinuxReader::processName(ProcessHandle& p) {
  auto comm = readFile(processFile(procRoot_, p.pid, "comm"));
  if (!comm) return std::unexpected(comm.error());
  std::string_view shortName = parseComm(*comm);
  if (shortName.size() < kCommMayBeCut) return std::string(shortName);

  // The kernel keeps at most 15 characters: the command line has the rest.
  auto cmdline = readFile(processFile(procRoot_, p.pid, "cmdline"));
  if (!cmdline) return std::unexpected(cmdline.error());
  return std::string(nameFromCommandLine(shortName, *cmdline));
}

Result<uint64_t> LinuxReader::processResidentBytes(ProcessHandle& p) {
  const std::string path = processFile(procRoot_, p.pid, "statm");
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  auto pages = parseStatmResidentPages(*text);
  if (!pages) return std::unexpected(pages.error().wrap(path));
  const auto pageBytes = static_cast<uint64_t>(pageSize_);
  if (pageBytes != 0 && *pages > UINT64_MAX / pageBytes) return fail(path + ": resident size overflows");
  return *pages * pageBytes;
}

Result<double> LinuxReader::processCpuPercent(ProcessHandle& p) {
  const std::string statPath = processFile(procRoot_, p.pid, "stat");
  auto statText = readFile(statPath);
  if (!statText) return std::unexpected(statText.error());
  auto st = parseProcStat(*statText);
  if (!st) return std::unexpected(st.error().wrap(statPath));

  const std::string uptimePath = procRoot_ + "/uptime";
  auto uptimeText = readFile(uptimePath);
  if (!uptimeText) return std::unexpected(uptimeText.error());
  auto uptime = parseUptimeSeconds(*uptimeText);
  if (!uptime) return std::unexpected(uptime.error().wrap(uptimePath));

  return lifetimeCpuPercent(st->utimeTicks + st->stimeTicks, st->startTimeTicks, *uptime, clockTicks_);
}

}  // namespace orvek::platform::linux_reader
