// A scripted HTTP server on loopback for tests: HTTP/1.1, plain or over TLS,
// and HTTP/2 over TLS.
//
// It listens on 127.0.0.1 (or ::1) at a port the kernel picks and serves each
// connection in its own thread, with keep-alive. A reply that carries
// "Connection: close" ends its connection. With `idleClose` the server closes
// a connection that has waited that long for its next request; with
// `requestsPerConnection` it answers that many requests on a connection and
// closes it, unanswered, when the next one comes in, as a server does that
// closes an idle connection just as a request arrives; with `refuseWith408`
// as well, it answers that request "408 Request Timeout" and closes instead;
// with `cutAnswer` as well, it reads that request whole, body included,
// records it, writes exactly those bytes (raw frames on HTTP/2) and closes.
// With `idleAnswer`, once a connection has waited 20 ms after an answer, the
// server writes those bytes to it unasked (an answer to nothing, or a 408
// before an idle close; raw frames on HTTP/2), once, and with
// `closeAfterIdleAnswer` then closes it. Every request is recorded
// as it arrived (method, target, headers in order, body with chunked framing
// removed, and for TLS the connection's protocol, ALPN offer and SNI name)
// before the handler is asked for the reply. A reply is a status with
// headers and a body (Content-Length is added unless given or the status has
// no body), or silence: the connection is held open without an answer until
// the client leaves or the server stops. With `closeWithoutReading` the
// server instead resets each connection as soon as a request's headers are
// in, leaving its body unread.
//
// When the TLS context offers HTTP/2 (TlsServerContext::create with http2
// set) and a client picks it through ALPN, the connection is served HTTP/2
// frames. On such a connection a request is recorded
// with version "HTTP/2" and its body, but its header block is not decoded,
// so method, target and headers stay empty. Replies are the same.
//
// The handler runs on connection threads, possibly several at once. The
// destructor stops accepting, wakes held connections and joins every
// thread. Linking this server makes the test process ignore SIGPIPE, so that
// a client that leaves early cannot end it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback_listener.h"
#include "support/tls.h"

namespace orvek::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // as in the request line: "/agent/heartbeat?x=1"
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string tlsVersion;   // empty over plain HTTP
  std::string alpnOffered;  // "h2,http/1.1"
  std::string serverName;   // SNI

  // The first value of a header (names without regard to case), or nullopt.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] size_t headerCount(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool silence = false;  // never answer

  [[nodiscard]] static Reply withStatus(int status, std::string body = {});
  [[nodiscard]] static Reply redirect(int status, std::string location);
  [[nodiscard]] static Reply never();
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  struct Options {
    std::string host = "127.0.0.1";  // or "::1"
    std::shared_ptr<const TlsServerContext> tls = nullptr;
    bool closeWithoutReading = false;
    std::chrono::milliseconds idleClose{0};  // 0: connections wait for ever
    size_t requestsPerConnection = 0;        // 0: no limit
    bool refuseWith408 = false;
    std::optional<std::string> cutAnswer;
    std::string idleAnswer{};  // empty: none
    bool closeAfterIdleAnswer = false;
  };

  // An empty handler answers 200 without a body. Aborts the test binary
  // when the socket cannot be set up.
  explicit HttpServer(Handler handler = {});
  HttpServer(Handler handler, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] uint16_t port() const { return listener_.port(); }
  // "http://127.0.0.1:PORT" ("https" with TLS, "[::1]" on IPv6).
  [[nodiscard]] std::string url() const;
  // The same with another host name, which must reach this address.
  [[nodiscard]] std::string urlFor(std::string_view hostName) const;

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Connections accepted, and among them TLS handshakes that failed.
  [[nodiscard]] size_t connections() const { return listener_.connections(); }
  [[nodiscard]] size_t handshakeFailures() const { return handshakeFailures_.load(); }
  // Connections that have ended, closed by either side.
  [[nodiscard]] size_t endedConnections() const { return ended_.load(); }
  // Idle answers written so far.
  [[nodiscard]] size_t idleAnswers() const { return idleAnswers_.load(); }

  class Connection;  // one connection as the implementation reads and writes it

 private:
  void serve(int fd);
  void serveHttp2(Connection& conn, const RecordedRequest& tlsInfo);
  void record(const RecordedRequest& req);

  Handler handler_;
  Options options_;
  std::atomic<size_t> handshakeFailures_{0};
  std::atomic<size_t> ended_{0};
  std::atomic<size_t> idleAnswers_{0};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  // Last, so that it starts after and stops before what connections use.
  LoopbackListener listener_;
};

// The machine's own host name when it is not "localhost", not an IP literal
// and resolves to loopback addresses only; nullopt otherwise. Tests use it to
// reach a loopback server by a name that a proxy rule does not exempt.
[[nodiscard]] std::optional<std::string> loopbackHostName();

}  // namespace orvek::testing
