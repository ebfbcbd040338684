// orvek-test-name-server: a DNS server over UDP that knows one name.
//
//   orvek-test-name-server ADDRESS NAME IPV4 [IPV6]
//
// Listens on ADDRESS port 53 and answers a query for NAME (any case) of type
// A with IPV4 and of type AAAA with IPV6 (with no record when IPV6 is not
// given), each with a time to live of 0 so that nothing keeps the answer; a
// query for any other name gets "no such name". Every query is printed on
// standard output as "QTYPE NAME" (numeric type), and "ready" goes to
// standard error once the socket is bound. For the system tests only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The question's name as "a.b.c" and the offset just past it; false on a
// malformed or compressed name (a question never needs compression).
bool readName(const unsigned char* p, size_t n, size_t& at, std::string& name) {
  name.clear();
  while (at < n) {
    const size_t len = p[at++];
    if (len == 0) return true;
    if (len > 63 || at + len > n) return false;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(p + at), len);
    at += len;
  }
  return false;
}

void put16(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s ADDRESS NAME IPV4 [IPV6]\n", argv[0]);
    return 2;
  }
  const std::string name = lower(argv[2]);
  in_addr v4{};
  in6_addr v6{};
  const bool hasV6 = argc == 5;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(53);
  if (inet_pton(AF_INET, argv[1], &self.sin_addr) != 1 || inet_pton(AF_INET, argv[3], &v4) != 1 ||
      (hasV6 && inet_pton(AF_INET6, argv[4], &v6) != 1)) {
    std::fprintf(stderr, "%s: bad address\n", argv[0]);
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    std::perror("orvek-test-name-server: bind");
    return 1;
  }
  std::fprintf(stderr, "ready\n");
  std::fflush(stderr);
  unsigned char in[512];
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    const ssize_t got = ::recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (got < 12) continue;
    const size_t n = static_cast<size_t>(got);
    const unsigned questions = (in[4] << 8) | in[5];
    size_t at = 12;
    std::string qname;
    if (questions != 1 || (in[2] & 0x80) != 0 || !readName(in, n, at, qname) || at + 4 > n) continue;
    const unsigned qtype = (in[at] << 8) | in[at + 1];
    const unsigned qclass = (in[at + 2] << 8) | in[at + 3];
    at += 4;
    std::printf("%u %s\n", qtype, qname.c_str());
    std::fflush(stdout);

    const bool known = lower(qname) == name && qclass == 1;
    std::string answer;
    unsigned answers = 0;
    if (known && (qtype == 1 || (qtype == 28 && hasV6))) {
      answers = 1;
      put16(answer, 0xc00c);  // the name of the question
      put16(answer, qtype);
      put16(answer, 1);
      put16(answer, 0);  // a time to live of 0
      put16(answer, 0);
      if (qtype == 1) {
        put16(answer, 4);
        answer.append(reinterpret_cast<const char*>(&v4), 4);
      } else {
        put16(answer, 16);
        answer.append(reinterpret_cast<const char*>(&v6), 16);
      }
    }
    std::string out(reinterpret_cast<const char*>(in), at);  // header and question
    out[2] = static_cast<char>(0x84 | (in[2] & 0x01));       // a response, authoritative, RD echoed
    out[3] = static_cast<char>(known ? 0x00 : 0x03);         // no error, or no such name
    out[6] = 0;
    out[7] = static_cast<char>(answers);
    std::memset(&out[8], 0, 4);
    out += answer;
    ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLen);
  }
}
