// orvek-test-front: puts TLS (or nothing) in front of a plain HTTP server.
//
//   orvek-test-front PORT TARGET_PORT [CERT KEY]
//
// Listens on port PORT of every address, IPv4 and IPv6 alike, and relays
// each connection to 127.0.0.1:TARGET_PORT; with CERT and KEY (PEM files)
// it is the TLS server side of each connection (TLS 1.2 or later, no ALPN,
// so clients speak HTTP/1.1). "ready" goes to standard error once the
// socket is bound. For the system tests only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

int connectTarget(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Copies both ways until either side ends.
void relay(int client, SSL* tls, int target) {
  char buf[16384];
  for (;;) {
    if (tls != nullptr && SSL_pending(tls) > 0) {
      const int n = SSL_read(tls, buf, sizeof buf);
      if (n <= 0 || ::write(target, buf, static_cast<size_t>(n)) != n) return;
      continue;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) return;
    if (p[0].revents != 0) {
      const int n =
          tls != nullptr ? SSL_read(tls, buf, sizeof buf) : static_cast<int>(::read(client, buf, sizeof buf));
      if (n <= 0 || ::write(target, buf, static_cast<size_t>(n)) != n) return;
    }
    if (p[1].revents != 0) {
      const ssize_t n = ::read(target, buf, sizeof buf);
      if (n <= 0) return;
      const int sent = tls != nullptr ? SSL_write(tls, buf, static_cast<int>(n))
                                      : static_cast<int>(::write(client, buf, static_cast<size_t>(n)));
      if (sent != n) return;
    }
  }
}

void serve(int client, SSL_CTX* ctx, int targetPort) {
  SSL* tls = nullptr;
  if (ctx != nullptr) {
    tls = SSL_new(ctx);
    SSL_set_fd(tls, client);
    if (SSL_accept(tls) != 1) {
      SSL_free(tls);
      ::close(client);
      return;
    }
  }
  const int target = connectTarget(targetPort);
  if (target >= 0) {
    relay(client, tls, target);
    ::close(target);
  }
  if (tls != nullptr) {
    SSL_shutdown(tls);
    SSL_free(tls);
  }
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s PORT TARGET_PORT [CERT KEY]\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int port = std::atoi(argv[1]);
  const int targetPort = std::atoi(argv[2]);
  SSL_CTX* ctx = nullptr;
  if (argc == 5) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, argv[3]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[4], SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
  }
  const int ls = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int off = 0, one = 1;
  setsockopt(ls, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 self{};
  self.sin6_family = AF_INET6;
  self.sin6_port = htons(static_cast<uint16_t>(port));
  self.sin6_addr = in6addr_any;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 || ::listen(ls, 16) != 0) {
    std::perror("orvek-test-front: bind");
    return 1;
  }
  std::fprintf(stderr, "ready\n");
  std::fflush(stderr);
  for (;;) {
    const int client = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(serve, client, ctx, targetPort).detach();
  }
}
