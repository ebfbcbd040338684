#include "platform/system_reader.h"

#include "platform/linux/linux_reader.h"

namespace orvek::platform {

// The host's file systems and OS wherever the agent runs: under its unit's
// private mounts, in a container that shares the host's PIDs, or by hand.
std::unique_ptr<StatsReader> makeSystemReader() {
  using linux_reader::LinuxReader;
  return std::make_unique<LinuxReader>("/proc", "/etc", LinuxReader::HostView::kPid1);
}

const char* targetOS() { return "linux"; }

const char* targetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace orvek::platform
