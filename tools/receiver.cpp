// orvek-receiver: a small heartbeat receiver for the demo and the tests.
//
// Listens on a loopback address, answers every request with one fixed
// status, and prints each heartbeat as it arrives with its record decoded.
//
//   orvek-receiver [--port N] [--host ADDR] [--status CODE] [--jsonl]
//
// Without --jsonl the output is for people: a header line, the token
// (masked), the renice action when present, and the record as indented
// JSON. With --jsonl every request is one JSON line on standard output:
//   {"n":1,"method":"POST","path":"/agent/heartbeat","headers":{...},
//    "body":"<raw body>","heartbeat":<decoded body or null>}
// The line "listening PORT" goes to standard error once the socket is
// bound, so that a caller using --port 0 learns the port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Runs a one-thread accept loop that takes each connection from raw bytes to a printed record and
// a canned reply. main binds the socket, then hands every accepted descriptor to readRequest,
// which fills a fresh Request. The body is parsed as JSON, with anything but an object turned into
// null, and goes out as one JSON line or through printHuman. writeAll sends the status only after
// the output is flushed, and the connection is closed after a single request. Connections are
// served strictly in turn, so a slow client holds up those behind it.
struct Request {
  std::string method, path, body;
  nlohmann::json headers = nlohmann::json::object();
};

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so bytes above 127 must pass through
  // unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one HTTP/1.1 request; false when the peer went away or sent garbage.
bool readRequest(int fd, Request& req) {
  std::string buf;
  char chunk[65536];
  size_t headerEnd = std::string::npos;
  while (headerEnd == std::string::npos) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    headerEnd = buf.find("\r\n\r\n");
    // The 1 MiB limit applies only while the blank line that ends the headers has not been found.
    if (buf.size() > (1u << 20) && headerEnd == std::string::npos) return false;
  }
  std::string head = buf.substr(0, headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // The path is whatever lies between the first and last space. "POST /a HTTP/1.1" gives sp1 = 4
  // and sp2 = 7, so the path is the 2 characters from index 5. A line with fewer than two spaces
  // is rejected.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t contentLength = 0;
  // With no header lines, pos starts at the end and the loop is skipped.
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // head stops before the blank line, so its last header has no CRLF of its own.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Names keep the case the client sent, and a repeated name overwrites the earlier value.
      // Only the Content-Length test ignores case.
      req.headers[name] = value;
      if (lower(name) == "content-length") contentLength = std::strtoull(value.c_str(), nullptr, 10);
    }
    pos = e + 2;
  }
  // The reads above may already have taken in part or all of the body, so it starts from what
  // follows the 4-byte separator.
  req.body = buf.substr(headerEnd + 4);
  while (req.body.size() < contentLength) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  // Bytes beyond Content-Length are dropped. Without that header the length is 0 and the body ends
  // up empty.
  req.body.resize(std::min(req.body.size(), contentLength));
  return true;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // write may accept only part of the data, so off tracks how much has gone out.
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Keeps two characters at each end and the full length: "abcdefg" becomes "ab***fg". At 4 or fewer
// those ends would reveal the whole token, so all of it is starred.
std::string maskToken(const std::string& t) {
  if (t.size() <= 4) return std::string(t.size(), '*');
  return t.substr(0, 2) + std::string(t.size() - 4, '*') + t.substr(t.size() - 2);
}

void printHuman(int n, const Request& req, const nlohmann::json& hb) {
  char when[32];
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  strftime(when, sizeof when, "%H:%M:%S", &local);
  std::printf("--- heartbeat %d at %s: %s %s (%zu bytes)\n", n, when, req.method.c_str(), req.path.c_str(),
              req.body.size());
  if (hb.is_null()) {
    std::printf("body is not a heartbeat: %s\n", req.body.c_str());
    return;
  }
  if (hb.contains("token") && hb["token"].is_string())
    std::printf("token: %s\n", maskToken(hb["token"].get<std::string>()).c_str());
  if (hb.contains("renice_action")) std::printf("renice_action: %s\n", hb["renice_action"].dump().c_str());
  if (hb.contains("metricas") && hb["metricas"].is_string()) {
    // metricas is a string holding JSON text, hence a second parse. ordered_json keeps the
    // sender's key order, and the false argument yields a discarded value instead of an exception.
    auto rec = nlohmann::ordered_json::parse(hb["metricas"].get<std::string>(), nullptr, false);
    if (rec.is_discarded())
      std::printf("metricas is not JSON\n");
    else
      std::printf("metricas:\n%s\n",
                  rec.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8089, status = 200;
  std::string host = "127.0.0.1";
  bool jsonl = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference, so taking a value also moves the argument loop past it.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "orvek-receiver: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port")
      port = std::atoi(next().c_str());
    else if (a == "--host")
      host = next();
    else if (a == "--status")
      status = std::atoi(next().c_str());
    else if (a == "--jsonl")
      jsonl = true;
    else {
      std::fprintf(stderr, "usage: orvek-receiver [--port N] [--host ADDR] [--status CODE] [--jsonl]\n");
      return 2;
    }
  }
  // Without this, replying to a client that has already hung up would kill the process; now write
  // returns -1 and writeAll gives up.
  std::signal(SIGPIPE, SIG_IGN);

  // A colon selects IPv6. The host must be a numeric address, since inet_pton resolves no names:
  // "localhost" exits with 2.
  bool v6 = host.find(':') != std::string::npos;
  int ls = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return 2;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return 2;
    len = sizeof *a4;
  }
  if (::bind(ls, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(ls, 16) != 0) {
    std::perror("orvek-receiver: bind");
    return 1;
  }
  // Reads the address back because with port 0 the kernel picks the port during bind.
  getsockname(ls, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  std::fprintf(stderr, "listening %d\n", bound);
  std::fflush(stderr);

  const char* reason = status == 200 ? "OK" : "Status";
  for (int n = 1;; ++n) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Request req;
    // A failed read closes the connection without a reply or output, yet n still advances, so
    // printed numbers can have gaps.
    if (readRequest(fd, req)) {
      auto hb = nlohmann::json::parse(req.body, nullptr, false);
      if (hb.is_discarded() || !hb.is_object()) hb = nullptr;
      if (jsonl) {
        nlohmann::json line = {{"n", n},           {"method", req.method},
                               {"path", req.path}, {"headers", req.headers},
                               {"body", req.body}, {"heartbeat", hb}};
        // An indent of -1 keeps the record on one line. The replace handler substitutes invalid
        // UTF-8 in the raw body or headers, where the default would throw.
        std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
      } else {
        printHuman(n, req, hb);
      }
      // Flushed before the reply, so a client that has its answer can count on the output being
      // written, even when stdout is a pipe.
      std::fflush(stdout);
      writeAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ::close(fd);
  }
}
