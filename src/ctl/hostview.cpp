// orvekctl hostview: the statistics reader makes the choice, as it does in
// the agent; this only finds out why, and whether its own view is PID 1's
// anyway.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "ctl/ctl.h"
#include "logging/log_text.h"
#include "platform/linux/linux_reader.h"

namespace orvek::ctl {

namespace {

// Why PID 1's view cannot be used, in the order the reader tries it.
std::string refusal(const std::string& procRoot) {
  const std::string root = procRoot + "/1/root";
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return posixError(root, errno).message;
  ::close(fd);
  const std::string table = procRoot + "/1/mountinfo";
  auto text = readFile(table);
  if (!text) return text.error().message;
  return table + ": lists no mounts";
}

// PID 1's name, to tell the host's init from a container's first process.
std::string pid1Name(const std::string& procRoot) {
  auto comm = readFile(procRoot + "/1/comm");
  if (!comm) return {};
  std::string name = *comm;
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return logging::logText(name);
}

}  // namespace

Outcome hostView(const std::string& procRoot) {
  Outcome o;
  using platform::linux_reader::LinuxReader;
  LinuxReader reader(procRoot, "/etc", LinuxReader::HostView::kPid1);
  const std::string name = pid1Name(procRoot);
  const std::string pid1 = "PID 1: " + (name.empty() ? std::string("(name unreadable)") : name) + "\n";
  if (!reader.hostRoot().empty()) {
    o.out = "view: PID 1's (file systems from " + procRoot + "/1/mountinfo, usage and os-release through " +
            reader.hostRoot() + ")\n" + pid1;
    return o;
  }

  const std::string refused = "refused: " + refusal(procRoot) + "\n";
  // The own view is PID 1's all the same when both see the same mount
  // table (mountinfo is written relative to each process's root).
  auto own = readFile(procRoot + "/self/mountinfo");
  auto first = readFile(procRoot + "/1/mountinfo");
  if (own && first && !own->empty() && *own == *first) {
    o.out = "view: own, the same as PID 1's (the same mount table)\n" + pid1 + refused;
    return o;
  }
  o.out = "view: own, not PID 1's\n" + pid1 + refused;
  o.err = "orvekctl: the agent would describe its own mount namespace and root here, not the host's\n";
  o.status = 1;
  return o;
}

}  // namespace orvek::ctl
