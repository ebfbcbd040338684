// The TCP socket set from sock_diag: the datagram parser on built messages,
// the dump against the live kernel compared with the text tables while this
// test holds sockets of its own, and the fall-back to the text tables when
// the kernel refuses the dump.
#include "platform/linux/sock_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/linux_reader.h"

namespace orvek::platform::linux_reader {
namespace {

// --- Datagrams built by hand ---

void appendMessage(std::string& dgram, uint16_t type, const void* payload, size_t len) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + len);
  h.nlmsg_type = type;
  dgram.append(reinterpret_cast<const char*>(&h), sizeof h);
  dgram.append(static_cast<const char*>(payload), len);
  dgram.resize(NLMSG_ALIGN(dgram.size()), '\0');
}

void appendSocket(std::string& dgram, uint32_t inode) {
  inet_diag_msg m{};
  m.idiag_family = AF_INET;
  m.idiag_state = 10;
  m.idiag_inode = inode;
  appendMessage(dgram, SOCK_DIAG_BY_FAMILY, &m, sizeof m);
}

void appendDone(std::string& dgram) {
  int32_t zero = 0;
  appendMessage(dgram, NLMSG_DONE, &zero, sizeof zero);
}

void appendError(std::string& dgram, int err) {
  nlmsgerr e{};
  e.error = -err;
  appendMessage(dgram, NLMSG_ERROR, &e, sizeof e);
}

TEST(SockDiagDatagram, InodesAndTheEndOfTheDump) {
  std::string sockets, withDone, noop;
  appendSocket(sockets, 42);
  appendSocket(sockets, 0);  // a socket without a file: no inode
  appendSocket(sockets, 4294967295u);
  withDone = sockets;
  appendDone(withDone);
  appendSocket(withDone, 7);  // after the end: not read
  appendMessage(noop, NLMSG_NOOP, "", 0);
  appendSocket(noop, 9);

  const struct {
    const char* name;
    std::string dgram;
    DumpProgress want;
    std::vector<uint64_t> inodes;
  } cases[] = {
      {"sockets, more to come", sockets, DumpProgress::kMore, {42, 4294967295u}},
      {"sockets then the end", withDone, DumpProgress::kDone, {42, 4294967295u}},
      {"other message types passed over", noop, DumpProgress::kMore, {9}},
      {"empty datagram", "", DumpProgress::kMore, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> out;
    auto r = parseSockDiagDatagram(c.dgram, out);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(out, c.inodes);
  }

  // The bytes need no alignment: the same datagram one byte into a buffer.
  std::string shifted = " " + withDone;
  std::vector<uint64_t> out;
  auto r = parseSockDiagDatagram(std::string_view(shifted).substr(1), out);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(out, (std::vector<uint64_t>{42, 4294967295u}));
}

TEST(SockDiagDatagram, RefusalsAndMalformedMessagesFail) {
  std::string refused, truncated, shortSocket, shortError, lengthBelowHeader;
  appendSocket(refused, 5);
  appendError(refused, EPERM);
  appendSocket(truncated, 5);
  truncated.resize(truncated.size() - 8);
  inet_diag_msg m{};
  appendMessage(shortSocket, SOCK_DIAG_BY_FAMILY, &m, sizeof m - 4);
  appendMessage(shortError, NLMSG_ERROR, "\0\0", 2);
  nlmsghdr h{};
  h.nlmsg_len = 4;
  h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  lengthBelowHeader.assign(reinterpret_cast<const char*>(&h), sizeof h);

  const struct {
    const char* name;
    std::string dgram;
    const char* message;
    int errnum;
  } cases[] = {
      {"the kernel's refusal names its errno", refused, "sock_diag: Operation not permitted", EPERM},
      {"length beyond the datagram", truncated, "sock_diag: malformed message", 0},
      {"socket message too short", shortSocket, "sock_diag: short socket message", 0},
      {"error message too short", shortError, "sock_diag: malformed error message", 0},
      {"length below the header", lengthBelowHeader, "sock_diag: malformed message", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> out;
    auto r = parseSockDiagDatagram(c.dgram, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().errnum(), c.errnum);
  }
}

// --- The live kernel ---

// Binds fd to addr, whose port field is `port`. Port 0 comes first; when
// other programs' TIME_WAIT sockets hold every ephemeral port (bind then
// fails with EADDRINUSE), ports below the ephemeral range are tried.
template <typename Addr>
bool bindLoopback(int fd, Addr& addr, in_port_t& port) {
  for (int i = 0; i < 64; ++i) {
    port = htons(static_cast<uint16_t>(i == 0 ? 0 : 20000 + (::getpid() * 7 + i * 131) % 12000));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EADDRINUSE) return false;
  }
  return false;
}

// TCP sockets of every kind this process can hold: a connected IPv4 pair and
// its listener, an IPv6 listener, a connection that has been shut down on
// one side, and a socket that is bound but neither listening nor connected
// (in no text table, and so in no count). All closed when the object goes.
class OwnSockets {
 public:
  OwnSockets() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int listener = add(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!bindLoopback(listener, addr, addr.sin_port) || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    for (int i = 0; i < 2; ++i) {
      int client = add(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
      if (add(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0) return;
      if (i == 1) ::shutdown(client, SHUT_WR);  // FIN_WAIT on one end, CLOSE_WAIT on the other
    }

    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_addr = in6addr_loopback;
    int listener6 = add(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ipv6_ = listener6 >= 0 && bindLoopback(listener6, addr6, addr6.sin6_port) && ::listen(listener6, 1) == 0;

    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int boundOnly = add(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ok_ = bindLoopback(boundOnly, bound, bound.sin_port);
  }
  ~OwnSockets() {
    for (int fd : fds_) ::close(fd);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  // Sockets with a row in the text tables.
  [[nodiscard]] int64_t counted() const { return ipv6_ ? 6 : 5; }

 private:
  int add(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  std::vector<int> fds_;
  bool ok_ = false, ipv6_ = false;
};

LinuxReader liveReader(LinuxReader::TcpInodeSource source) {
  LinuxReader r;
  r.setTcpInodeSource(source);
  return r;
}

TEST(SockDiagLive, CountEqualsTheTextTablesCount) {
  OwnSockets own;
  ASSERT_TRUE(own.ok());
  auto dump = liveReader(LinuxReader::TcpInodeSource::kSockDiag);
  auto tables = liveReader(LinuxReader::TcpInodeSource::kProcTables);

  // Other processes open and close sockets meanwhile: the two sources must
  // agree in one of several tries whose dump counts on both sides agree.
  bool equal = false;
  int64_t lastDump = 0, lastTables = 0;
  for (int attempt = 0; attempt < 50 && !equal; ++attempt) {
    if (attempt > 0) ::usleep(20 * 1000);  // let a burst of other programs' sockets pass
    auto a = dump.tcpConnectionCount();
    auto b = tables.tcpConnectionCount();
    auto c = dump.tcpConnectionCount();
    ASSERT_TRUE(a.has_value()) << a.error().message;
    ASSERT_TRUE(b.has_value()) << b.error().message;
    ASSERT_TRUE(c.has_value()) << c.error().message;
    lastDump = *a;
    lastTables = *b;
    equal = *a == *c && *a == *b;
  }
  EXPECT_TRUE(equal) << "last try: sock_diag " << lastDump << ", text tables " << lastTables;
  EXPECT_GE(lastDump, own.counted());
}

TEST(SockDiagLive, DumpSeesExactlyTheSocketsThisTestOpens) {
  auto dump = liveReader(LinuxReader::TcpInodeSource::kSockDiag);
  bool matched = false;
  int64_t step = 0, want = 0;
  for (int attempt = 0; attempt < 10 && !matched; ++attempt) {
    auto before = dump.tcpConnectionCount();
    ASSERT_TRUE(before.has_value()) << before.error().message;
    OwnSockets own;
    ASSERT_TRUE(own.ok());
    auto after = dump.tcpConnectionCount();
    ASSERT_TRUE(after.has_value()) << after.error().message;
    step = *after - *before;
    want = own.counted();
    matched = step == want;
  }
  EXPECT_TRUE(matched) << "last try: " << step << " more, want " << want;
}

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;
#endif

// In a child whose seccomp filter refuses netlink sockets (as container
// runtimes' filters may), the dump fails and the count falls back to the
// text tables. The child reports through its exit status: 0 when the dump
// was refused and the automatic count still matched the tables' count.
int countWithNetlinkRefused() {
  // socket(AF_NETLINK, ...) fails with EPERM; every other call passes.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 10;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) return 11;

  OwnSockets own;
  if (!own.ok()) return 12;
  if (liveReader(LinuxReader::TcpInodeSource::kSockDiag).tcpConnectionCount().has_value()) return 13;
  auto autoReader = liveReader(LinuxReader::TcpInodeSource::kAuto);
  auto tables = liveReader(LinuxReader::TcpInodeSource::kProcTables);
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto a = autoReader.tcpConnectionCount();
    auto b = tables.tcpConnectionCount();
    if (!a || !b) return 14;
    if (*a == *b && *a >= own.counted()) return 0;
  }
  return 15;
}

TEST(SockDiagLive, RefusedDumpFallsBackToTheTextTables) {
  if (kAuditArch == 0) GTEST_SKIP() << "no seccomp filter written for this architecture";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(countWithNetlinkRefused());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: no seccomp filter, 13: dump not refused, 14: count failed, "
                                       "15: counts differ";
}

}  // namespace
}  // namespace orvek::platform::linux_reader
