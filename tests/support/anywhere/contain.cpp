// orvek-test-contain: runs a program in a root of its own, the way a
// container runtime does, optionally on what looks like an older kernel.
//
//   unshare --mount --pid --fork --propagation private
//       orvek-test-contain ROOT [--enosys-from N] -- PROGRAM [ARGS...]
//
// Expects fresh mount and PID namespaces (unshare makes them). In ROOT it
// mounts a fresh /proc, a /dev of its own (a tmpfs with null, zero, full,
// random, urandom and tty bound from this machine's, as runtimes create
// them) and, where ROOT has a /sys, sysfs read-only; then makes ROOT the
// root with pivot_root, lets go of the old one and runs PROGRAM, a path
// inside ROOT, with nothing of this machine's environment but a PATH. With
// --enosys-from N, every system call numbered N or above
// fails with ENOSYS (a seccomp filter, set with no_new_privs), as on a
// kernel that predates them. For the system tests only.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "orvek-test-contain knows the seccomp architecture of x86_64 and aarch64 only"
#endif

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "orvek-test-contain: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

void mountOrDie(const char* source, const std::string& target, const char* type, unsigned long flags,
                const char* data = nullptr) {
  if (::mount(source, target.c_str(), type, flags, data) != 0) die("mount " + target);
}

void makeDev(const std::string& root) {
  const std::string dev = root + "/dev";
  ::mkdir(dev.c_str(), 0755);
  mountOrDie("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755,size=64k");
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string target = dev + "/" + node;
    const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) die("create " + target);
    ::close(fd);
    mountOrDie((std::string("/dev/") + node).c_str(), target, nullptr, MS_BIND);
  }
  if (::symlink("/proc/self/fd", (dev + "/fd").c_str()) != 0) die("symlink /dev/fd");
}

void blockFrom(unsigned first) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die("no_new_privs");
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) die("seccomp");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ROOT [--enosys-from N] -- PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  int at = 2;
  long first = -1;
  if (std::strcmp(argv[at], "--enosys-from") == 0 && at + 1 < argc) {
    first = std::strtol(argv[at + 1], nullptr, 10);
    at += 2;
  }
  if (at >= argc || std::strcmp(argv[at], "--") != 0 || at + 1 >= argc) {
    std::fprintf(stderr, "%s: expected -- PROGRAM\n", argv[0]);
    return 2;
  }
  char** program = argv + at + 1;

  // pivot_root needs the new root to be a mount point.
  mountOrDie(root.c_str(), root, nullptr, MS_BIND | MS_REC);
  const std::string proc = root + "/proc";
  ::mkdir(proc.c_str(), 0555);
  mountOrDie("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  makeDev(root);
  struct stat st {};
  if (::stat((root + "/sys").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    mountOrDie("sysfs", root + "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
  }
  if (::chdir(root.c_str()) != 0) die("chdir " + root);
  if (::syscall(SYS_pivot_root, ".", ".") != 0) die("pivot_root");
  if (::umount2(".", MNT_DETACH) != 0) die("umount the old root");
  if (::chdir("/") != 0) die("chdir /");
  if (first >= 0) blockFrom(static_cast<unsigned>(first));
  // A container starts with the environment its image names, none of this
  // machine's (SSL_CERT_FILE, proxies).
  char path[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  char* environment[] = {path, nullptr};
  ::execve(program[0], program, environment);
  die(std::string("exec ") + program[0]);
}
