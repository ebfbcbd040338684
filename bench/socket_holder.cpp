// orvek-bench-holder: one process of the scaled host that bench/scale_host.sh
// builds. It opens SOCKETS TCP sockets on 127.0.0.1 (a listener, connected
// pairs through it, and a second listener when the count is odd), appends
// its PID and a line break to READY_FILE, and sleeps until it is killed.
// With COPIES, it then duplicates its first socket until it holds COPIES
// descriptors of sockets in all (raising its descriptor limit for that,
// which needs root past the hard limit). Nothing leaves the loopback
// interface.
//
//   orvek-bench-holder SOCKETS READY_FILE [COPIES]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A listener on 127.0.0.1. Port 0 first; when TIME_WAIT sockets hold every
// ephemeral port, a port below the ephemeral range.
int listenLoopback(sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  for (int i = 0; i < 256; ++i) {
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(i == 0 ? 0 : 10000 + (::getpid() * 13 + i * 257) % 22000));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno != EADDRINUSE || i == 255) return -1;
  }
  socklen_t len = sizeof addr;
  if (::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: orvek-bench-holder SOCKETS READY_FILE [COPIES]\n");
    return 2;
  }
  const int want = std::atoi(argv[1]);
  const int copies = argc == 4 ? std::atoi(argv[3]) : 0;
  if (want < 1 || copies < 0) return 2;
  sockaddr_in addr{};
  int listener = listenLoopback(addr);
  if (listener < 0) {
    std::perror("orvek-bench-holder: listen");
    return 1;
  }
  int have = 1;
  while (want - have >= 2) {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) {
      std::perror("orvek-bench-holder: connect");
      return 1;
    }
    have += 2;
  }
  if (have < want) {
    sockaddr_in second{};
    if (listenLoopback(second) < 0) return 1;
  }

  have = want;
  if (copies > have) {
    rlimit lim{};
    const rlim_t need = static_cast<rlim_t>(copies) + 8;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1;
    if (lim.rlim_cur < need) {
      lim.rlim_cur = need;
      if (lim.rlim_max < need) lim.rlim_max = need;
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        std::perror("orvek-bench-holder: setrlimit");
        return 1;
      }
    }
    for (; have < copies; ++have) {
      if (::fcntl(listener, F_DUPFD_CLOEXEC, 0) < 0) {
        std::perror("orvek-bench-holder: dup");
        return 1;
      }
    }
  }

  int ready = ::open(argv[2], O_WRONLY | O_APPEND | O_CLOEXEC);
  if (ready < 0) return 1;
  std::string line = std::to_string(::getpid()) + "\n";
  if (::write(ready, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  ::close(ready);
  for (;;) ::pause();
}
