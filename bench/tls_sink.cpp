// orvek-tls-sink: an HTTPS heartbeat sink on loopback for the memory
// measurement of bench/scale_host.sh. It makes a throw-away certificate
// authority and a server certificate for 127.0.0.1, answers every request
// with 200 and an empty body, and prints two lines on standard output once
// it listens:
//   ca PATH     the authority's PEM, for the client to trust
//   url URL     https://127.0.0.1:PORT
// then "requests N" each time standard input gives it a line, and it ends
// (removing the authority's folder) when standard input closes or on
// SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "support/http_server.h"
#include "support/tls.h"

namespace {
volatile std::sig_atomic_t gStop = 0;
void onTerm(int) { gStop = 1; }
}  // namespace

int main() {
  auto pki = orvek::testing::TestPki::create();
  if (!pki) {
    std::fprintf(stderr, "tls-sink: %s\n", pki.error().message.c_str());
    return 1;
  }
  auto tls = orvek::testing::TlsServerContext::create((*pki)->server());
  if (!tls) {
    std::fprintf(stderr, "tls-sink: %s\n", tls.error().message.c_str());
    return 1;
  }
  orvek::testing::HttpServer::Options options;
  options.tls = *tls;
  orvek::testing::HttpServer server({}, options);
  std::printf("ca %s\nurl %s\n", (*pki)->caCert().c_str(), server.url().c_str());
  std::fflush(stdout);

  struct sigaction sa {};
  sa.sa_handler = onTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  for (std::string line; !gStop && std::getline(std::cin, line);) {
    std::printf("requests %zu\n", server.requests().size());
    std::fflush(stdout);
  }
  return 0;
}
