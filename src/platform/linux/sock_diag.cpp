/*
 * Collects TCP socket inodes by asking the kernel over netlink. dumpTcpInodes allocates one
 * receive buffer and calls dumpFamily for IPv4, then IPv6. Each call sends a single dump request
 * on its own socket and passes the datagrams it receives to parseSockDiagDatagram, until that
 * reports kDone or an error. Inodes are appended straight to the caller's vector, so those found
 * before a failure stay in it.
 */
#include "platform/linux/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/linux/dir_walk.h"

namespace orvek::platform::linux_reader {

namespace {

// The kernel's TCP state numbers (include/net/tcp_states.h).
enum : uint32_t {
  kEstablished = 1,
  kSynSent = 2,
  kSynRecv = 3,
  kFinWait1 = 4,
  kFinWait2 = 5,
  kCloseWait = 8,
  kLastAck = 9,
  kListen = 10,
  kClosing = 11,
};

constexpr size_t kRecvBufBytes = 64 * 1024;

// `buf` must have room for kRecvBufBytes, the size passed to recvfrom.
Result<void> dumpFamily(int family, std::vector<uint64_t>& out, char* buf) {
  Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return std::unexpected(posixError("sock_diag socket", errno));

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.header.nlmsg_seq = 1;
  req.request.sdiag_family = static_cast<uint8_t>(family);
  req.request.sdiag_protocol = IPPROTO_TCP;
  req.request.idiag_states = sockDiagTcpStates();

  // nl_pid stays 0, which addresses the request to the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent =
        ::sendto(sock.get(), &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof req)) return std::unexpected(posixError("sock_diag send", errno));

  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(sock.get(), buf, kRecvBufBytes, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posixError("sock_diag recv", errno));
    }
    if (n == 0) return fail("sock_diag: dump ended without its last message");
    // Only the kernel (port 0) answers a dump; anything else is not ours.
    if (from.nl_pid != 0) continue;
    // A datagram can hold many messages and a dump can span many datagrams, so kMore goes back to
    // receive the next one.
    auto progress = parseSockDiagDatagram(std::string_view(buf, static_cast<size_t>(n)), out);
    if (!progress) return std::unexpected(progress.error());
    if (*progress == DumpProgress::kDone) return {};
  }
}

}  // namespace

uint32_t sockDiagTcpStates() {
  uint32_t mask = 0;
  for (uint32_t s :
       {kEstablished, kSynSent, kSynRecv, kFinWait1, kFinWait2, kCloseWait, kLastAck, kListen, kClosing}) {
    // For example, kListen (10) sets 0x400; the nine states together give 0xf3e.
    mask |= 1u << s;
  }
  return mask;
}

Result<DumpProgress> parseSockDiagDatagram(std::string_view datagram, std::vector<uint64_t>& out) {
  size_t off = 0;
  // `off` never passes the datagram's size, so the unsigned subtraction cannot wrap.
  while (datagram.size() - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, datagram.data() + off, sizeof h);
    // nlmsg_len counts the header too. The lower bound also keeps the step below above zero, so
    // the loop always advances.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > datagram.size() - off) {
      return fail("sock_diag: malformed message");
    }
    const char* payload = datagram.data() + off + NLMSG_HDRLEN;
    const size_t payloadLen = h.nlmsg_len >= NLMSG_HDRLEN ? h.nlmsg_len - NLMSG_HDRLEN : 0;
    if (h.nlmsg_type == NLMSG_DONE) return DumpProgress::kDone;
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e{};
      if (payloadLen < sizeof e.error) return fail("sock_diag: malformed error message");
      std::memcpy(&e.error, payload, sizeof e.error);
      // The kernel reports a negative errno, so -EACCES becomes EACCES; zero or a positive value
      // is reported as EPROTO.
      return std::unexpected(posixError("sock_diag", e.error < 0 ? -e.error : EPROTO));
    }
    if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      if (payloadLen < sizeof(inet_diag_msg)) return fail("sock_diag: short socket message");
      uint32_t inode = 0;
      std::memcpy(&inode, payload + offsetof(inet_diag_msg, idiag_inode), sizeof inode);
      if (inode != 0) out.push_back(inode);
    }
    // Messages start on 4-byte boundaries: a length of 73 advances 76. The last message may come
    // without its padding; it has been handled by then, so the loop just ends.
    const size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step > datagram.size() - off) break;
    off += step;
  }
  return DumpProgress::kMore;
}

Result<void> dumpTcpInodes(std::vector<uint64_t>& out) {
  const auto buf = std::make_unique_for_overwrite<char[]>(kRecvBufBytes);
  for (int family : {AF_INET, AF_INET6}) {
    if (auto r = dumpFamily(family, out, buf.get()); !r) return r;
  }
  return {};
}

}  // namespace orvek::platform::linux_reader
