// The kernel's means of narrowing what a process may do, as the agent's
// processes use them: capability sets, no_new_privs, a seccomp filter and a
// Landlock domain.
//
// Every call acts on the calling process (the filter on every thread of it
// where the kernel can synchronise them) and lasts for its life and its
// children's. None of them can be undone. A call the kernel or the runtime
// refuses returns an Error; the caller decides whether to go on without it
// and says what is in force.
//
// The filters are built as values (buildFilter) so that a program other
// than the agent, such as a test that tries what an attacker would, installs
// exactly the agent's filter. A refused call fails with EPERM (openat2 and
// clone3 with ENOSYS, so that the C library falls back to the calls the
// filter can judge by their arguments). A call of another architecture than
// the one built for ends the process.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvek::privsep {

// --- Capabilities: bit N is capability N (CAP_DAC_READ_SEARCH is 2). ---
struct CapabilitySets {
  uint64_t effective = 0;
  uint64_t permitted = 0;
  uint64_t inheritable = 0;
  uint64_t ambient = 0;
};

[[nodiscard]] constexpr uint64_t capBit(int cap) { return uint64_t{1} << cap; }

// The calling thread's sets, ambient included.
[[nodiscard]] Result<CapabilitySets> currentCapabilities();

// Keeps `keep` in the permitted set and no other capability: effective is
// `keep` minus `notEffective`, inheritable and ambient are `ambient` (which
// must lie in `keep`). The bounding set is left as it is (lowering it needs
// CAP_SETPCAP); with no_new_privs set, nothing above the permitted set can
// come back through an exec.
[[nodiscard]] Result<void> keepCapabilities(uint64_t keep, uint64_t notEffective, uint64_t ambient);

// Clears the effective set for the life of the object and raises it again
// (to what it was) at the end: what the invoker of a program with file
// capabilities names (a configuration file) is opened with the invoker's own
// rights, never the program's. Where the sets cannot be read or changed, it
// changes nothing.
class InvokerRights {
 public:
  InvokerRights();
  ~InvokerRights();
  InvokerRights(const InvokerRights&) = delete;
  InvokerRights& operator=(const InvokerRights&) = delete;

 private:
  bool lowered_ = false;
  CapabilitySets held_;
};

// "CAP_SYS_NICE CAP_SYS_PTRACE", or "ninguna" for none. Pure.
[[nodiscard]] std::string capabilityNames(uint64_t set);

// --- no_new_privs ---
[[nodiscard]] Result<void> setNoNewPrivileges();

// --- seccomp ---
struct FilterPolicy {
  // Socket families that socket() may open; every other is refused.
  std::vector<int> socketFamilies;
  bool allowSocketPair = false;
  bool allowExec = false;
  // open and openat only with O_DIRECTORY or O_PATH: descriptors that can
  // list a folder or name a file, never read its content.
  bool openOnlyFoldersAndPaths = false;
};

// The collector: netlink only, no exec unless renice runs.
[[nodiscard]] FilterPolicy collectorPolicy(bool reniceEnabled);
// The prober: the collector's, without exec, opening only folders and paths.
[[nodiscard]] FilterPolicy proberPolicy();
// The sender: the sockets of name resolution and HTTP, no exec.
[[nodiscard]] FilterPolicy senderPolicy();

// Every policy refuses: the ptrace family (ptrace, process_vm_readv/writev,
// pidfd_getfd, kcmp, process_madvise), open_by_handle_at, io_uring, bpf,
// perf_event_open, userfaultfd, the key calls, new namespaces (unshare,
// setns, clone with a namespace flag), mounts, module and kernel loading,
// every call that creates, writes, renames, removes or changes a file, and
// open/openat/creat for writing or creating.
[[nodiscard]] std::vector<sock_filter> buildFilter(const FilterPolicy& policy);

// Sets no_new_privs (needed without CAP_SYS_ADMIN) and installs the filter.
[[nodiscard]] Result<void> installFilter(const std::vector<sock_filter>& program);

// --- Landlock ---
struct LandlockRules {
  // Folders and files that may be read (files opened for reading, folders
  // listed), with everything below them. Missing paths are passed over.
  std::vector<std::string> readable;
  // TCP ports that connect() may reach, where the kernel can limit them.
  std::vector<uint16_t> tcpPorts;
};

struct LandlockOutcome {
  int abi = 0;  // the kernel's Landlock version
  bool tcpLimited = false;
};

// Restricts the calling process: no write, no exec, no file creation
// anywhere; reads only under `readable`; TCP connections only to `tcpPorts`
// (ABI 4 and later). Fails where the kernel has no Landlock or the runtime
// refuses it.
[[nodiscard]] Result<LandlockOutcome> restrictWithLandlock(const LandlockRules& rules);

}  // namespace orvek::privsep
