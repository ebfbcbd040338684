// The Linux reader against the machine it runs on, checked against
// independent reads of the same facts (system calls rather than /proc text).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/linux/linux_reader.h"

namespace orvek::platform::linux_reader {
namespace {

// A connected pair over loopback plus its listener: three TCP sockets held
// by this process, closed when the object goes.
class LoopbackConnection {
 public:
  LoopbackConnection() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client_ < 0 || ::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~LoopbackConnection() {
    for (int fd : {accepted_, client_, listener_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return accepted_ >= 0; }

 private:
  int listener_ = -1, client_ = -1, accepted_ = -1;
};

TEST(LinuxReaderLive, TcpCountGrowsByTheSocketsThisTestOpens) {
  LinuxReader r;
  // Other processes may open or close sockets meanwhile; an exact step of
  // three in any of a few tries shows the sockets are seen and counted once.
  bool matched = false;
  int64_t before = 0, after = 0;
  for (int attempt = 0; attempt < 10 && !matched; ++attempt) {
    auto b = r.tcpConnectionCount();
    ASSERT_TRUE(b.has_value()) << b.error().message;
    LoopbackConnection conn;
    ASSERT_TRUE(conn.ok());
    auto a = r.tcpConnectionCount();
    ASSERT_TRUE(a.has_value()) << a.error().message;
    before = *b;
    after = *a;
    matched = after - before == 3;
  }
  EXPECT_TRUE(matched) << "last try: " << before << " then " << after;
}

// The agent runs as a user without root and marked not dumpable, which
// makes its /proc entries root's. Its own network namespace link must still
// read, or every process of another namespace would be walked again. A
// child does as the agent does (an ordinary uid, not dumpable) and holds a
// listener that a grandchild in a namespace of its own holds too: the
// grandchild is passed over, so the count is the same with it as without
// it, and the child's own descriptor is still counted.
TEST(LinuxReaderLive, NotDumpableReaderStillPassesOverOtherNamespaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a change of uid";
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);  // never outlive the test
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0)
      ::_exit(10);
    const pid_t parent = ::getpid();
    pid_t holder = ::fork();
    if (holder < 0) ::_exit(11);
    if (holder == 0) {
      // Keeps the listener, in a namespace of its own, readable by the child.
      // It ends with the child, whichever way the child ends (a change of
      // user clears the parent-death signal, so it is set after), and in
      // any case after a minute: left behind, it would hold the test's
      // output open and the runner would wait for it.
      ::alarm(60);
      if (::unshare(CLONE_NEWNET) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0 ||
          ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(1);
      if (::write(ready[1], "x", 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
        ::prctl(PR_SET_DUMPABLE, 0) != 0)
      ::_exit(12);
    char byte;
    if (::read(ready[0], &byte, 1) != 1) ::_exit(13);
    LinuxReader r;
    r.setTcpInodeSource(LinuxReader::TcpInodeSource::kSockDiag);
    // Processes of that uid elsewhere on the machine count in both alike.
    auto with = r.tcpConnectionCount();
    if (!with) ::_exit(15);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    auto without = r.tcpConnectionCount();
    if (!without) ::_exit(16);
    if (*without < 1) ::_exit(17);
    const int code = *with == *without ? 0 : 14;
    ::_exit(code);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  // 14: the holder in the other namespace was counted; 17: the child's own
  // descriptor was not; others: a step of the set-up failed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LinuxReaderLive, AgreesWithSystemCalls) {
  LinuxReader r;

  struct sysinfo si {};
  ASSERT_EQ(::sysinfo(&si), 0);
  auto mem = r.memory();
  ASSERT_TRUE(mem.has_value()) << mem.error().message;
  EXPECT_EQ(mem->totalBytes, static_cast<uint64_t>(si.totalram) * si.mem_unit);
  EXPECT_LE(mem->usedBytes, mem->totalBytes);
  EXPECT_LE(mem->freeBytes, mem->totalBytes);

  auto info = r.hostInfo();
  ASSERT_TRUE(info.has_value()) << info.error().message;
  int64_t bootFromUptime = static_cast<int64_t>(std::time(nullptr)) - si.uptime;
  EXPECT_LE(std::llabs(static_cast<int64_t>(info->bootTimeSeconds) - bootFromUptime), 2);

  utsname un{};
  ASSERT_EQ(::uname(&un), 0);
  auto host = r.hostname();
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(*host, un.nodename);

  EXPECT_EQ(r.logicalProcessors(), ::sysconf(_SC_NPROCESSORS_ONLN));

  double loads[3];
  ASSERT_EQ(::getloadavg(loads, 3), 3);
  auto load = r.loadAverages();
  ASSERT_TRUE(load.has_value());
  EXPECT_NEAR(load->load15, loads[2], 0.5);

  auto parts = r.partitions();
  ASSERT_TRUE(parts.has_value()) << parts.error().message;
  bool hasRoot = false;
  for (const auto& p : *parts) hasRoot = hasRoot || p.mountpoint == "/";
  EXPECT_TRUE(hasRoot);
  struct statfs sf {};
  ASSERT_EQ(::statfs("/", &sf), 0);
  auto root = r.diskUsage("/");
  ASSERT_TRUE(root.has_value()) << root.error().message;
  uint64_t blockSize = sf.f_frsize ? sf.f_frsize : sf.f_bsize;
  EXPECT_EQ(root->totalBytes, blockSize * sf.f_blocks);

  auto ifs = r.netCounters();
  ASSERT_TRUE(ifs.has_value()) << ifs.error().message;
  bool hasLoopback = false;
  for (const auto& c : *ifs) hasLoopback = hasLoopback || c.name == "lo";
  EXPECT_TRUE(hasLoopback);

  auto cpu1 = r.cpuTimes();
  auto cpu2 = r.cpuTimes();
  ASSERT_TRUE(cpu1.has_value() && cpu2.has_value());
  EXPECT_GE(cpu2->user + cpu2->system + cpu2->idle, cpu1->user + cpu1->system + cpu1->idle);
}

}  // namespace
}  // namespace orvek::platform::linux_reader
