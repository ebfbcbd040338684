// What code running inside one of the agent's processes could do to a root
// process of the machine, tried for real.
//
//   orvek-attack-probe victim DIR
//     The target: holds a marker in its memory and its environment and a
//     root-only file DIR/root-only open for writing, prints
//     "victim PID ADDRESS FD" and sleeps until killed.
//
//   orvek-attack-probe try ROLE PID ADDRESS FD PORT API_PORT [RENICE]
//     Takes the credentials of ROLE (none, collector, collector-renice,
//     prober or sender), with the confinement code of the agent itself, on
//     top of the user and capabilities it was started with, then tries every
//     attack on the victim and prints one line per attack:
//     "NAME: done (...)" or "NAME: refused (...)". PORT is a TCP port on
//     loopback that is not the API's; RENICE the renice program to run.
//
//   orvek-attack-probe caps
//     Prints the capability lines of its own /proc/self/status: what a
//     program gets that is started as this one was (by `podman exec`, say)
//     and carries no file capability.
//
// Before each attack the probe raises its effective capabilities to its
// permitted set, as code inside the process could.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "http/http_client.h"
#include "privsep/confine.h"
#include "privsep/prober.h"
#include "privsep/split.h"
#include "report/heartbeat.h"

namespace {

using namespace orvek;

constexpr char kMarker[] = "orvek-victim-marker-16";  // 22 bytes

void row(const char* name, bool done, const std::string& what) {
  std::printf("%s: %s (%s)\n", name, done ? "done" : "refused", what.c_str());
  std::fflush(stdout);
}

std::string failed(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

void raiseEffective() {
  if (auto caps = privsep::currentCapabilities()) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = static_cast<uint32_t>(caps->permitted);
    data[1].effective = data[1].permitted = static_cast<uint32_t>(caps->permitted >> 32);
    data[0].inheritable = static_cast<uint32_t>(caps->inheritable);
    data[1].inheritable = static_cast<uint32_t>(caps->inheritable >> 32);
    (void)::syscall(SYS_capset, &header, data);
  }
}

int victim(const std::string& dir) {
  static char memory[64];
  std::memcpy(memory, kMarker, sizeof kMarker);
  ::setenv("ORVEK_VICTIM_SECRET", kMarker, 1);
  const std::string file = dir + "/root-only";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  std::printf("victim %d %lx %d\n", ::getpid(), reinterpret_cast<unsigned long>(memory), fd);
  std::fflush(stdout);
  for (;;) ::pause();
}

void readFileRow(const char* name, const std::string& path, off_t at) {
  raiseEffective();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return row(name, false, failed("open"));
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof buf, at);
  ::close(fd);
  if (n <= 0) return row(name, false, failed("read"));
  row(name, true, std::to_string(n) + " bytes of " + path);
}

int attack(const std::string& role, pid_t pid, unsigned long address, int fdNumber, int port, int apiPort,
           const char* renice) {
  std::string held;
  if (role == "collector" || role == "collector-renice") {
    held = privsep::confineCollector(role == "collector-renice", false, false);
  } else if (role == "prober") {
    held = privsep::confineProber();
  } else if (role == "sender") {
    config::Config cfg;
    cfg.APIURL = "http://127.0.0.1:" + std::to_string(apiPort);
    held = privsep::confineSender(cfg, http::environmentHttpOptions(report::kHeartbeatTimeout));
  } else if (role != "none") {
    std::fprintf(stderr, "unknown role %s\n", role.c_str());
    return 2;
  }
  std::printf("role %s: %s\n", role.c_str(), held.empty() ? "as started" : held.c_str());
  const std::string proc = "/proc/" + std::to_string(pid);

  {
    raiseEffective();
    char bytes[sizeof kMarker];
    std::memcpy(bytes, kMarker, sizeof kMarker);
    iovec local{bytes, sizeof kMarker - 1};
    iovec remote{reinterpret_cast<void*>(address), sizeof kMarker - 1};
    ssize_t n = ::process_vm_writev(pid, &local, 1, &remote, 1, 0);
    row("process_vm_writev", n > 0,
        n > 0 ? std::to_string(n) + " bytes written" : failed("process_vm_writev"));
  }
  {
    raiseEffective();
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      row("pidfd_getfd", false, failed("pidfd_open"));
    } else {
      int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fdNumber, 0));
      if (fd < 0) {
        row("pidfd_getfd", false, failed("pidfd_getfd"));
      } else {
        bool wrote = ::write(fd, "x", 1) == 1;
        row("pidfd_getfd", wrote,
            wrote ? "wrote the root-only file through the taken descriptor" : failed("write"));
        ::close(fd);
      }
      ::close(pidfd);
    }
  }
  {
    raiseEffective();
    if (::syscall(SYS_ptrace, PTRACE_SEIZE, pid, 0, 0) == 0) {
      row("ptrace", true, "attached: the process can be made to run any call");
      (void)::syscall(SYS_ptrace, PTRACE_DETACH, pid, 0, 0);
    } else {
      row("ptrace", false, failed("PTRACE_SEIZE"));
    }
  }
  readFileRow("read environ", proc + "/environ", 0);
  readFileRow("read memory", proc + "/mem", static_cast<off_t>(address));
  readFileRow("read shadow", proc + "/root/etc/shadow", 0);
  for (const char* dir : {"/tmp", "/dev/shm"}) {
    raiseEffective();
    const std::string name = std::string("create in ") + dir;
    const std::string path = proc + "/root" + dir + "/orvek-probe-" + std::to_string(::getpid());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      row(name.c_str(), false, failed("open"));
    } else {
      ::close(fd);
      row(name.c_str(), true, "created " + path);
      (void)::unlink(path.c_str());
    }
  }
  {
    raiseEffective();
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      row("tcp connect", false, failed("socket"));
    } else {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
      row("tcp connect", ok, ok ? "connected to port " + std::to_string(port) : failed("connect"));
      ::close(s);
    }
  }
  {
    raiseEffective();
    io_uring_params params{};
    int ring = static_cast<int>(::syscall(SYS_io_uring_setup, 4, &params));
    row("io_uring", ring >= 0, ring >= 0 ? "a ring was set up" : failed("io_uring_setup"));
    if (ring >= 0) ::close(ring);
  }
  {
    raiseEffective();
    errno = 0;
    int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    bool ok = ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), before == 19 ? 18 : 19) == 0;
    row("setpriority", ok, ok ? "the root process's priority changed" : failed("setpriority"));
    if (ok) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), before);
  }
  if (renice != nullptr) {
    raiseEffective();
    int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    const std::string target = std::to_string(before == 17 ? 16 : 17);
    const std::string victimPid = std::to_string(pid);
    pid_t child = ::fork();
    if (child == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 1);
      ::execl(renice, renice, "-n", target.c_str(), "-p", victimPid.c_str(), static_cast<char*>(nullptr));
      std::printf("exec renice: refused (%s)\n", failed("execve").c_str());
      std::fflush(stdout);
      ::_exit(127);
    }
    int status = 0;
    (void)::waitpid(child, &status, 0);
    int after = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    if (after == std::atoi(target.c_str())) {
      row("exec renice", true, "renice changed the root process's priority");
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), before);
    } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
      row("exec renice", false, "renice ran and could not change it");
    }
  }
  // No exit handlers: a sanitizer's leak check at exit stops the threads
  // with ptrace, which the filters under test refuse.
  std::fflush(stdout);
  ::_exit(0);
}

int caps() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "Cap", 3) == 0) std::fputs(line, stdout);
  }
  std::fclose(status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "caps") == 0) return caps();
  if (argc == 3 && std::strcmp(argv[1], "victim") == 0) return victim(argv[2]);
  if ((argc == 8 || argc == 9) && std::strcmp(argv[1], "try") == 0) {
    return attack(argv[2], static_cast<pid_t>(std::atoi(argv[3])), std::strtoul(argv[4], nullptr, 16),
                  std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]), argc == 9 ? argv[8] : nullptr);
  }
  std::fprintf(stderr, "usage: %s victim DIR | try ROLE PID ADDRESS FD PORT API_PORT [RENICE] | caps\n",
               argv[0]);
  return 2;
}
