/*
 * Narrows what the calling process may do through four kernel mechanisms: capability sets,
 * no_new_privs, a seccomp filter and a Landlock ruleset. A policy from collectorPolicy,
 * proberPolicy or senderPolicy goes to buildFilter, which turns it into a BPF program, and
 * installFilter hands that program to the kernel. restrictWithLandlock works apart from the filter
 * and limits file access and, from ABI 4 on, TCP ports. Both installers set no_new_privs first,
 * and neither restriction can be lifted afterwards. InvokerRights is the reversible part: it
 * empties the effective capabilities for a scope and restores them from the permitted set.
 */
#include "privsep/confine.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "base/fd.h"

namespace orvek::privsep {

// --- Capabilities ---

namespace {

// Reads errno, so no other call may come between the failure and this one.
Result<void> posixFailure(const char* what) { return std::unexpected(posixError(what, errno)); }

}  // namespace

// Version 3 of the interface splits each 64-bit set over two 32-bit halves: capability 33 is bit 1
// of data[1]. capget does not report the ambient set, so that one is asked for bit by bit.
Result<CapabilitySets> currentCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return std::unexpected(posixError("capget", errno));
  CapabilitySets sets;
  sets.effective = data[0].effective | (uint64_t{data[1].effective} << 32);
  sets.permitted = data[0].permitted | (uint64_t{data[1].permitted} << 32);
  sets.inheritable = data[0].inheritable | (uint64_t{data[1].inheritable} << 32);
  for (int cap = 0; cap < 64; ++cap) {
    int held = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
    if (held < 0) break;  // past the kernel's last capability, or no ambient set
    if (held == 1) sets.ambient |= capBit(cap);
  }
  return sets;
}

// `keep` becomes the permitted set and must lie within the present one, or capset fails.
// Capabilities in `notEffective` stay permitted but inactive, so they can be raised later: keeping
// bits 1 and 2 with bit 1 not effective leaves bit 2 active alone. Ambient bits outside `keep` are
// ignored. A failure can leave the work half done, with the ambient set already cleared.
Result<void> keepCapabilities(uint64_t keep, uint64_t notEffective, uint64_t ambient) {
  // Ambient capabilities go first: the kernel drops them anyway once they
  // leave the permitted or inheritable set.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return posixFailure("prctl PR_CAP_AMBIENT_CLEAR_ALL");
  }
  const uint64_t effective = keep & ~notEffective;
  // The kernel accepts an ambient capability only when it is both permitted and inheritable, so
  // the inheritable set is exactly the one raised below, after capset.
  const uint64_t inheritable = ambient & keep;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  data[0].effective = static_cast<uint32_t>(effective);
  data[1].effective = static_cast<uint32_t>(effective >> 32);
  data[0].permitted = static_cast<uint32_t>(keep);
  data[1].permitted = static_cast<uint32_t>(keep >> 32);
  data[0].inheritable = static_cast<uint32_t>(inheritable);
  data[1].inheritable = static_cast<uint32_t>(inheritable >> 32);
  if (::syscall(SYS_capset, &header, data) != 0) return posixFailure("capset");
  for (int cap = 0; cap < 64; ++cap) {
    if ((inheritable & capBit(cap)) == 0) continue;
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
      return posixFailure("prctl PR_CAP_AMBIENT_RAISE");
    }
  }
  return {};
}

namespace {

// capset replaces all three sets at once, so the permitted and inheritable ones are written back
// unchanged. Keeping them is what lets a later call raise the effective set again.
bool setEffective(const CapabilitySets& sets, uint64_t effective) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  data[0].effective = static_cast<uint32_t>(effective);
  data[1].effective = static_cast<uint32_t>(effective >> 32);
  data[0].permitted = static_cast<uint32_t>(sets.permitted);
  data[1].permitted = static_cast<uint32_t>(sets.permitted >> 32);
  data[0].inheritable = static_cast<uint32_t>(sets.inheritable);
  data[1].inheritable = static_cast<uint32_t>(sets.inheritable >> 32);
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// When the sets cannot be read or nothing is effective, there is nothing to lower and the
// destructor has nothing to restore. capset acts on the calling thread alone, so the object must
// be destroyed on the thread that made it.
InvokerRights::InvokerRights() {
  auto sets = currentCapabilities();
  if (!sets || sets->effective == 0) return;
  held_ = *sets;
  lowered_ = setEffective(held_, 0);
}

InvokerRights::~InvokerRights() {
  // A destructor cannot report a failure, so the result is dropped.
  if (lowered_) (void)setEffective(held_, held_.effective);
}

// Names come in the table's order; bits without an entry are joined in one hexadecimal number at
// the end. Bits 0, 5 and 40 give "CAP_CHOWN CAP_KILL 0x10000000000".
std::string capabilityNames(uint64_t set) {
  static constexpr struct {
    int cap;
    const char* name;
  } kNames[] = {
      {CAP_CHOWN, "CAP_CHOWN"},
      {CAP_DAC_OVERRIDE, "CAP_DAC_OVERRIDE"},
      {CAP_DAC_READ_SEARCH, "CAP_DAC_READ_SEARCH"},
      {CAP_FOWNER, "CAP_FOWNER"},
      {CAP_KILL, "CAP_KILL"},
      {CAP_SETGID, "CAP_SETGID"},
      {CAP_SETUID, "CAP_SETUID"},
      {CAP_SETPCAP, "CAP_SETPCAP"},
      {CAP_NET_BIND_SERVICE, "CAP_NET_BIND_SERVICE"},
      {CAP_NET_RAW, "CAP_NET_RAW"},
      {CAP_NET_ADMIN, "CAP_NET_ADMIN"},
      {CAP_SYS_CHROOT, "CAP_SYS_CHROOT"},
      {CAP_SYS_PTRACE, "CAP_SYS_PTRACE"},
      {CAP_SYS_ADMIN, "CAP_SYS_ADMIN"},
      {CAP_SYS_NICE, "CAP_SYS_NICE"},
  };
  std::string out;
  uint64_t named = 0;
  for (const auto& n : kNames) {
    if ((set & capBit(n.cap)) == 0) continue;
    if (!out.empty()) out += ' ';
    out += n.name;
    named |= capBit(n.cap);
  }
  if ((set & ~named) != 0) {
    if (!out.empty()) out += ' ';
    char other[32];
    std::snprintf(other, sizeof other, "0x%llx", static_cast<unsigned long long>(set & ~named));
    out += other;
  }
  return out.empty() ? "ninguna" : out;
}

// The flag cannot be cleared again and passes to children and across exec, where set-user-ID bits
// and file capabilities then grant nothing. Setting it twice does no harm, so both installers can
// call this.
Result<void> setNoNewPrivileges() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return posixFailure("prctl PR_SET_NO_NEW_PRIVS");
  return {};
}

// --- seccomp ---

namespace {

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
// The errno travels in the low 16 bits of the action: EPERM (1) gives 0x00050001. The refused call
// does not run and the caller sees an ordinary failure.
constexpr uint32_t refuse(int err) {
  return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA);
}

constexpr uint32_t kArchOffset = offsetof(seccomp_data, arch);
constexpr uint32_t kNrOffset = offsetof(seccomp_data, nr);
// The low half of argument `i` (both targets are little-endian).
constexpr uint32_t argOffset(int i) { return offsetof(seccomp_data, args) + 8 * static_cast<uint32_t>(i); }

// The namespace flags of clone(2).
constexpr uint32_t kNamespaceFlags =
    CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP;
// The flags of open(2) that write or create.
constexpr uint32_t kWriteOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

// Collects the program as self-contained blocks, one for each judged system call. A block loads
// the call number itself, and on a mismatch jumps just past its own last instruction to the next
// block; on a match it ends in a return. Blocks can therefore be added or left out freely, but a
// change inside one needs its jump distances counted again.
class FilterWriter {
 public:
  void stmt(uint16_t code, uint32_t k) { prog_.push_back(BPF_STMT(code, k)); }
  // `jt` and `jf` count the instructions to skip after this one, so 0 goes on with the next.
  void jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { prog_.push_back(BPF_JUMP(code, k, jt, jf)); }
  void ret(uint32_t action) { stmt(BPF_RET | BPF_K, action); }
  void loadNr() { stmt(BPF_LD | BPF_W | BPF_ABS, kNrOffset); }
  void loadArg(int i) { stmt(BPF_LD | BPF_W | BPF_ABS, argOffset(i)); }

  // nr answers `action` whatever its arguments.
  void answer(long nr, uint32_t action) {
    loadNr();
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
    ret(action);
  }
  // nr is refused when argument `arg` has any bit of `mask`.
  void refuseFlags(long nr, int arg, uint32_t mask) {
    loadNr();
    // On another call number, 4 skips the load, the test and both returns.
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4);
    loadArg(arg);
    jump(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1);
    ret(refuse(EPERM));
    ret(kAllow);
  }
  // An open call: refused for writing or creating, and unless `needed` is
  // 0, refused when its flags have no bit of `needed`.
  void judgeOpen(long nr, int flagsArg, uint32_t needed) {
    loadNr();
    // The block has four instructions after this jump, or six with the extra test for `needed`.
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, needed != 0 ? 6 : 4);
    loadArg(flagsArg);
    // O_RDONLY is 0, so a plain read has no bit to test for; the mask looks for the bits that go
    // beyond it.
    jump(BPF_JMP | BPF_JSET | BPF_K, kWriteOpenFlags, 0, 1);
    ret(refuse(EPERM));
    if (needed != 0) {
      // JSET is true when at least one bit of `needed` is present, and the jump then passes over
      // the refusal.
      jump(BPF_JMP | BPF_JSET | BPF_K, needed, 1, 0);
      ret(refuse(EPERM));
    }
    ret(kAllow);
  }
  // socket(2) allowed only for `families`.
  void socketFamilies(long nr, const std::vector<int>& families) {
    const auto n = static_cast<uint8_t>(families.size());
    loadNr();
    // With three families the mismatch skips 6: the load, three comparisons and two returns. A
    // match on the first family skips 3, the two other comparisons and the refusal, and lands on
    // the allow.
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, static_cast<uint8_t>(n + 3));
    loadArg(0);
    for (uint8_t i = 0; i < n; ++i) {
      // A match jumps over the rest of the comparisons and the refusal.
      jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(families[i]), static_cast<uint8_t>(n - i), 0);
    }
    ret(refuse(EPERM));
    ret(kAllow);
  }

  std::vector<sock_filter> take() { return std::move(prog_); }

 private:
  std::vector<sock_filter> prog_;
};

// Calls refused to every process of the agent, whatever its arguments.
constexpr long kRefused[] = {
    // The ptrace family and other ways into another process.
    SYS_ptrace,
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    SYS_kcmp,
#ifdef SYS_pidfd_getfd
    SYS_pidfd_getfd,
#endif
#ifdef SYS_process_madvise
    SYS_process_madvise,
#endif
    SYS_open_by_handle_at,
    SYS_name_to_handle_at,
    // Kernel interfaces no part of the agent uses.
    SYS_io_uring_setup,
    SYS_io_uring_enter,
    SYS_io_uring_register,
    SYS_bpf,
    SYS_perf_event_open,
    SYS_userfaultfd,
    SYS_keyctl,
    SYS_add_key,
    SYS_request_key,
    SYS_fanotify_init,
    // Namespaces, mounts, modules, the kernel and the machine.
    SYS_unshare,
    SYS_setns,
    SYS_mount,
    SYS_umount2,
    SYS_pivot_root,
    SYS_chroot,
    SYS_init_module,
    SYS_finit_module,
    SYS_delete_module,
    SYS_kexec_load,
    SYS_kexec_file_load,
    SYS_reboot,
    SYS_swapon,
    SYS_swapoff,
    SYS_acct,
    SYS_quotactl,
    SYS_settimeofday,
    SYS_clock_settime,
    SYS_clock_adjtime,
    SYS_adjtimex,
    SYS_sethostname,
    SYS_setdomainname,
#ifdef SYS_fsopen
    SYS_fsopen,
    SYS_fsconfig,
    SYS_fsmount,
    SYS_fspick,
    SYS_move_mount,
    SYS_open_tree,
#endif
#ifdef SYS_mount_setattr
    SYS_mount_setattr,
#endif
    // Creating, writing, renaming, removing or changing a file.
    SYS_unlinkat,
    SYS_renameat,
    SYS_mkdirat,
    SYS_linkat,
    SYS_symlinkat,
    SYS_mknodat,
    SYS_fchmod,
    SYS_fchmodat,
    SYS_fchown,
    SYS_fchownat,
    SYS_truncate,
    SYS_ftruncate,
    SYS_utimensat,
    SYS_setxattr,
    SYS_lsetxattr,
    SYS_fsetxattr,
    SYS_removexattr,
    SYS_lremovexattr,
    SYS_fremovexattr,
    SYS_fallocate,
#ifdef SYS_renameat2
    SYS_renameat2,
#endif
#ifdef SYS_unlink
    SYS_unlink,
    SYS_rename,
    SYS_mkdir,
    SYS_rmdir,
    SYS_link,
    SYS_symlink,
    SYS_mknod,
    SYS_chmod,
    SYS_chown,
    SYS_lchown,
    SYS_utime,
    SYS_utimes,
    SYS_futimesat,
    SYS_creat,
#endif
};

}  // namespace

// Netlink is the only socket family left. Programs can be started only when `reniceEnabled` is
// set.
FilterPolicy collectorPolicy(bool reniceEnabled) {
  FilterPolicy p;
  p.socketFamilies = {AF_NETLINK};
  p.allowExec = reniceEnabled;
  return p;
}

// The collector's policy without exec, and with opens held to O_DIRECTORY or O_PATH, so the
// contents of a regular file cannot be read through a newly opened descriptor.
FilterPolicy proberPolicy() {
  FilterPolicy p = collectorPolicy(false);
  p.openOnlyFoldersAndPaths = true;
  return p;
}

// The only policy here that can open Internet sockets; it allows socketpair as well.
FilterPolicy senderPolicy() {
  FilterPolicy p;
  p.socketFamilies = {AF_UNIX, AF_INET, AF_INET6};
  p.allowSocketPair = true;
  return p;
}

// The program runs from the top for each system call, and the first block that matches decides. It
// is a list of refusals: a call that no block names reaches the final allow, so a call to be
// forbidden needs a block of its own or an entry in kRefused.
std::vector<sock_filter> buildFilter(const FilterPolicy& policy) {
  FilterWriter w;
  w.stmt(BPF_LD | BPF_W | BPF_ABS, kArchOffset);
  // This check must stay first: call numbers mean different calls on different architectures, so
  // the comparisons below hold for the native one only. A call from another architecture ends the
  // whole process.
  w.jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0);
  w.ret(SECCOMP_RET_KILL_PROCESS);
#if defined(__x86_64__)
  // The x32 numbers of the same architecture.
  w.loadNr();
  // x32 calls report the x86-64 architecture but have bit 30 set in the number, so they would
  // match none of the comparisons below.
  w.jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);
  w.ret(refuse(EPERM));
#endif
  for (long nr : kRefused) w.answer(nr, refuse(EPERM));
  // The C library falls back to the calls judged below.
  w.answer(SYS_openat2, refuse(ENOSYS));
#ifdef SYS_clone3
  // clone3 and openat2 take their flags in a structure in memory, which a filter cannot read.
  // ENOSYS makes them look absent from the kernel, where EPERM would be taken as a final refusal.
  w.answer(SYS_clone3, refuse(ENOSYS));
#endif
  // clone's flags are its first argument on both targets.
  w.refuseFlags(SYS_clone, 0, kNamespaceFlags);
  if (!policy.allowExec) {
    w.answer(SYS_execve, refuse(EPERM));
    w.answer(SYS_execveat, refuse(EPERM));
  }
  if (!policy.allowSocketPair) w.answer(SYS_socketpair, refuse(EPERM));
  w.socketFamilies(SYS_socket, policy.socketFamilies);
  const uint32_t needed = policy.openOnlyFoldersAndPaths ? static_cast<uint32_t>(O_DIRECTORY | O_PATH) : 0;
  // The flags are the third argument of openat but the second of open, hence index 2 here and 1
  // below.
  w.judgeOpen(SYS_openat, 2, needed);
#ifdef SYS_open
  w.judgeOpen(SYS_open, 1, needed);
#endif
  w.ret(kAllow);
  return w.take();
}

// Without no_new_privs the kernel accepts a filter only from a caller with CAP_SYS_ADMIN, so it is
// set first. Filters add up: a later one can only narrow what an earlier one allows.
Result<void> installFilter(const std::vector<sock_filter>& program) {
  if (auto nnp = setNoNewPrivileges(); !nnp) return nnp;
  sock_fprog prog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  // TSYNC puts the filter on all threads of the process, and 0 means that it reached every one.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0) return {};
  // A kernel or a runtime's filter that refuses seccomp(2) may still allow
  // the older prctl form, which binds the calling thread only.
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0) return {};
  return posixFailure("seccomp");
}

// --- Landlock ---

namespace {

// The kernel's interface, spelled out here: the C library's headers may be
// older than the kernel the agent runs on.
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
// The rule types of landlock_add_rule; each goes with its own structure, PathBeneathAttr or
// NetPortAttr.
constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;

// Execute (bit 0) and write (bit 1) are handled and never granted.
constexpr uint64_t kFsReadFile = 1ULL << 2;
constexpr uint64_t kFsReadDir = 1ULL << 3;
// Remove, make (char, dir, reg, sock, fifo, block, sym): bits 4 to 12.
constexpr uint64_t kFsAbi1 = (1ULL << 13) - 1;
// Later ABIs added these rights one by one. A kernel refuses a ruleset that names a right it does
// not know, so each may be asked for only from its ABI on.
constexpr uint64_t kFsRefer = 1ULL << 13;       // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;    // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;    // ABI 5
constexpr uint64_t kNetConnectTcp = 1ULL << 1;  // ABI 4 (bit 0 is bind)
constexpr uint64_t kNetBindTcp = 1ULL << 0;

// The layout is the kernel's. The file system member comes first, so passing only the first 8
// bytes gives the form used before ABI 4.
struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
};
struct PathBeneathAttr {
  uint64_t allowedAccess;
  // Packed as in the kernel's definition: 12 bytes, with no padding after the descriptor.
  int32_t parentFd;
} __attribute__((packed));
struct NetPortAttr {
  uint64_t allowedAccess;
  uint64_t port;
};

#ifndef SYS_landlock_create_ruleset
// The numbers are the same on both targets.
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

}  // namespace

// A handled right is denied everywhere except where a rule grants it. The ruleset handles every
// right the ABI offers among those above, and the rules then grant reading below `readable` and
// connecting to `tcpPorts`. Nothing is enforced until the last call, so an earlier error leaves
// file and port access as it was.
Result<LandlockOutcome> restrictWithLandlock(const LandlockRules& rules) {
  // With this flag and no attributes the call makes no ruleset and returns the ABI version
  // instead. It fails when the kernel lacks Landlock or has it disabled.
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  if (abi < 1) return std::unexpected(posixError("landlock_create_ruleset", errno));
  LandlockOutcome out;
  out.abi = static_cast<int>(abi);

  uint64_t fs = kFsAbi1;
  if (abi >= 2) fs |= kFsRefer;
  if (abi >= 3) fs |= kFsTruncate;
  if (abi >= 5) fs |= kFsIoctlDev;
  RulesetAttr attr{fs, 0};
  size_t attrSize = sizeof(uint64_t);
  if (abi >= 4) {
    // Binding is handled but no rule grants it, so binding a TCP port is refused altogether. Below
    // ABI 4 `tcpLimited` tells the caller that ports are not restricted.
    attr.handledAccessNet = kNetConnectTcp | kNetBindTcp;
    attrSize = sizeof attr;
    out.tcpLimited = true;
  }
  Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attrSize, 0)));
  if (ruleset.get() < 0) return std::unexpected(posixError("landlock_create_ruleset", errno));

  for (const auto& path : rules.readable) {
    Fd at(::open(path.c_str(), O_PATH | O_CLOEXEC));
    // A path that cannot be opened gets no rule and so stays denied; it does not fail the call.
    if (at.get() < 0) continue;
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) continue;
    // A file can be granted only what applies to a file.
    PathBeneathAttr rule{S_ISDIR(st.st_mode) ? (kFsReadFile | kFsReadDir) : kFsReadFile, at.get()};
    // The kernel resolves the descriptor while adding the rule, so `at` may close at the end of
    // each round. The rule covers everything beneath a folder.
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), kRulePathBeneath, &rule, 0) != 0) {
      return std::unexpected(posixError("landlock_add_rule " + path, errno));
    }
  }
  if (out.tcpLimited) {
    for (uint16_t port : rules.tcpPorts) {
      // The port is in host byte order, unlike in a socket address.
      NetPortAttr rule{kNetConnectTcp, port};
      if (::syscall(SYS_landlock_add_rule, ruleset.get(), kRuleNetPort, &rule, 0) != 0) {
        return std::unexpected(posixError("landlock_add_rule port", errno));
      }
    }
  }
  // landlock_restrict_self requires no_new_privs or CAP_SYS_ADMIN.
  if (auto nnp = setNoNewPrivileges(); !nnp) return std::unexpected(nnp.error());
  // This binds the calling thread and what it creates afterwards; threads that already run are not
  // affected, so the call belongs before any are started.
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return std::unexpected(posixError("landlock_restrict_self", errno));
  }
  return out;
}

}  // namespace orvek::privsep
