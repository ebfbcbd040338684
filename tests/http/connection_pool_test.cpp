// Connections kept between calls, counted by real loopback servers:
// kept whatever the answer's body up to its bound, and on HTTP/2 whatever
// frames come while idle, closed after a body past the bound, never costing
// a heartbeat when the server closed them meanwhile or wrote to them while
// idle, never sending a heartbeat twice once part of an answer came back,
// and closed by the client once idle for the idle limit, on a test clock.
#include "http/connection_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/post_helpers.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/tls.h"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kHeartbeats = 5;

orvek::Result<void> send(const std::string& apiUrl, http::HttpOptions http) {
  return testing::sendTo(apiUrl, std::move(http));
}

// Waits for `done`, in short steps; `limit` only keeps a broken test from
// hanging, so it is generous: nothing here is timed.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ConnectionReuse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = TestPki::create();
    ASSERT_TRUE(made) << made.error().message;
    pki_ = std::move(*made).release();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(pki_, nullptr); }

  static std::shared_ptr<const TlsServerContext> tls(bool http2) {
    auto ctx = TlsServerContext::create(pki_->server(), http2);
    EXPECT_TRUE(ctx) << ctx.error().message;
    return ctx ? *ctx : nullptr;
  }
  // Trusts the test authority, reaches every server directly and keeps
  // connections in `pool` (none: a connection per request).
  static http::HttpOptions options(http::ConnectionPool* pool) {
    http::HttpOptions http;
    http.roots.file = pki_->caCert();
    http.pool = pool;
    return http;
  }

  static TestPki* pki_;
};

TestPki* ConnectionReuse::pki_ = nullptr;

// The body of an answer is read and dropped, up to 64 KiB, so that its
// connection is kept; the status alone decides the result.
TEST_F(ConnectionReuse, KeptWhateverTheBodyUpToItsBound) {
  struct Case {
    const char* name;
    bool https;
    bool http2;
    Reply reply;
    bool accepted;
    size_t connections;  // for kHeartbeats heartbeats
  };
  auto with = [](int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    Reply r = Reply::withStatus(status, std::move(body));
    r.headers = std::move(headers);
    return r;
  };
  const std::string json = R"({"status":"ok","received":true})";
  const std::string bound(64u << 10, 'b');
  const Case cases[] = {
      {"HTTP/1.1, 200 without a body", false, false, Reply::withStatus(200), true, 1},
      {"HTTP/1.1, 204", false, false, Reply::withStatus(204), false, 1},
      {"HTTP/1.1 over TLS, Content-Length 0", true, false, with(200, "", {{"Content-Length", "0"}}), true, 1},
      {"HTTP/1.1, 200 with a JSON body", false, false, Reply::withStatus(200, json), true, 1},
      {"HTTP/1.1 over TLS, 200 with a JSON body", true, false, Reply::withStatus(200, json), true, 1},
      {"HTTP/1.1, a chunked body", false, false,
       with(200, "b\r\n{\"ok\":true}\r\n0\r\n\r\n", {{"Transfer-Encoding", "chunked"}}), true, 1},
      {"HTTP/1.1, a body labelled gzip that is not: never decoded", true, false,
       with(200, "not gzip at all", {{"Content-Encoding", "gzip"}}), true, 1},
      {"HTTP/1.1, 503 with a body: refused, and kept", false, false,
       Reply::withStatus(503, "{\"error\":\"busy\"}"), false, 1},
      {"HTTP/1.1, a body of exactly 64 KiB", false, false, Reply::withStatus(200, bound), true, 1},
      {"HTTP/1.1, a body one byte past 64 KiB: closed", false, false, Reply::withStatus(200, bound + "x"),
       true, kHeartbeats},
      {"HTTP/1.1, the server closes after answering", false, false,
       with(200, json, {{"Connection", "close"}}), true, kHeartbeats},
      {"HTTP/2, 200 without a body", true, true, Reply::withStatus(200), true, 1},
      {"HTTP/2, 200 with a JSON body", true, true, Reply::withStatus(200, json), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const RecordedRequest&) { return c.reply; },
                      {.tls = c.https ? tls(c.http2) : nullptr});
    http::ConnectionPool pool(orvek::clock::systemClock());
    for (int i = 0; i < kHeartbeats; ++i) {
      auto r = send(server.url(), options(&pool));
      EXPECT_EQ(r.has_value(), c.accepted) << (r ? "accepted" : r.error().message);
    }
    EXPECT_EQ(server.connections(), c.connections);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), static_cast<size_t>(kHeartbeats)) << "each heartbeat sent once";
    for (const RecordedRequest& req : reqs) {
      EXPECT_EQ(req.version, c.http2 ? "HTTP/2" : "HTTP/1.1");
      EXPECT_NE(req.body.find("\"token\":\"tok\""), std::string::npos) << req.body;
    }
  }
}

TEST_F(ConnectionReuse, SwitchedOffEveryHeartbeatHasItsOwnConnection) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    HttpServer server({}, {.tls = https ? tls(false) : nullptr});
    for (int i = 0; i < kHeartbeats; ++i) ASSERT_TRUE(send(server.url(), options(nullptr)));
    EXPECT_EQ(server.connections(), static_cast<size_t>(kHeartbeats));
    EXPECT_TRUE(eventually([&] { return server.endedConnections() == kHeartbeats; }, 60s))
        << "each connection is closed after its heartbeat";
  }
}

TEST_F(ConnectionReuse, ServerThatClosesOrWritesToKeptConnectionsCostsNoHeartbeat) {
  // What the client waits for before the next heartbeat, so that it meets
  // the state the case is about however slow the machine is.
  enum class Before { kNothing, kClosed, kIdleAnswer };
  const std::string stale = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
  const std::string timeout408 =
      "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    bool https;
    HttpServer::Options server;
    Before before;
    bool http2 = false;
  };
  const Case cases[] = {
      {"closes idle connections", false, {.idleClose = 50ms}, Before::kClosed},
      {"closes idle TLS connections", true, {.idleClose = 50ms}, Before::kClosed},
      // The request meets a connection that is closed as it arrives: the
      // client sees it die before any answer and sends it again.
      {"drops the second request on a connection", false, {.requestsPerConnection = 1}, Before::kNothing},
      {"drops the second request on a TLS connection", true, {.requestsPerConnection = 1}, Before::kNothing},
      {"drops the second stream on an HTTP/2 connection",
       true,
       {.requestsPerConnection = 1},
       Before::kNothing,
       true},
      {"answers the second request on a connection with 408",
       false,
       {.requestsPerConnection = 1, .refuseWith408 = true},
       Before::kNothing},
      // Bytes that arrive on an idle connection answer no request of the
      // client's: the connection is dropped, never read from.
      {"announces its idle close with a 408",
       false,
       {.idleAnswer = timeout408, .closeAfterIdleAnswer = true},
       Before::kIdleAnswer},
      {"writes an answer to nothing on an idle connection",
       false,
       {.idleAnswer = stale},
       Before::kIdleAnswer},
      {"writes an answer to nothing on an idle TLS connection",
       true,
       {.idleAnswer = stale},
       Before::kIdleAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer::Options serverOptions = c.server;
    if (c.https) serverOptions.tls = tls(c.http2);
    HttpServer server({}, serverOptions);
    http::ConnectionPool pool(orvek::clock::systemClock());
    for (int i = 0; i < kHeartbeats; ++i) {
      const auto done = static_cast<size_t>(i);
      if (c.before == Before::kClosed) {
        ASSERT_TRUE(eventually([&] { return server.endedConnections() == done; }, 60s));
      } else if (c.before == Before::kIdleAnswer) {
        ASSERT_TRUE(eventually([&] { return server.idleAnswers() == done; }, 60s));
      }
      auto r = send(server.url(), options(&pool));
      EXPECT_TRUE(r) << "heartbeat " << i << ": " << r.error().message;
    }
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(kHeartbeats)) << "each answered once";
    EXPECT_EQ(server.connections(), static_cast<size_t>(kHeartbeats));
  }
}

// An HTTP/2 frame, as the server writes it.
std::string h2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f += static_cast<char>((payload.size() >> shift) & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  f += payload;
  return f;
}

std::string be32(uint32_t v) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xff);
  return out;
}

// Frames that an HTTP/2 server sends on an idle connection (a ping, a
// window update, new settings) are the protocol's own, never an answer to a
// request: the connection stays kept.
TEST_F(ConnectionReuse, FramesOnAnIdleHttp2ConnectionKeepIt) {
  constexpr uint8_t kSettings = 0x4, kPing = 0x6, kWindowUpdate = 0x8;
  const std::string frames = h2Frame(kPing, 0, 0, std::string(8, '\x5a')) +
                             h2Frame(kWindowUpdate, 0, 0, be32(1u << 20)) +
                             h2Frame(kSettings, 0, 0, std::string("\x00\x03", 2) + be32(100));
  HttpServer server({}, {.tls = tls(true), .idleAnswer = frames});
  http::ConnectionPool pool(orvek::clock::systemClock());
  ASSERT_TRUE(send(server.url(), options(&pool)));
  ASSERT_TRUE(eventually([&] { return server.idleAnswers() == 1; }, 60s));
  // Give the frames time to arrive at the client's end.
  std::this_thread::sleep_for(50ms);
  auto r = send(server.url(), options(&pool));
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(ConnectionReuse, AnswerCutShortOnAKeptConnectionIsNeverSentAgain) {
  // The server answers the first heartbeat on a connection; of the second
  // it reads the whole request, body included, writes `cut` and closes. With
  // no byte of an answer the heartbeat may not have arrived, so it goes once
  // more, on a new connection (which answers it); with any byte the server
  // had it, so it is never sent again, and the heartbeat fails. The close of
  // a TLS server sends an alert, which answers nothing. On HTTP/2 any frame
  // counts (the server here gives back the body's flow-control window, a
  // frame of the connection's own): the client cannot tell frames apart.
  // The second request on an HTTP/2 connection is stream 3.
  const std::string refusedStream = h2Frame(3, 0, 3, be32(7));            // RST_STREAM REFUSED_STREAM
  const std::string goAwayBefore3 = h2Frame(7, 0, 0, be32(1) + be32(0));  // GOAWAY, last stream 1
  const std::string headersCut = h2Frame(1, 0, 3, "\x88");  // HEADERS ":status 200", the block unfinished
  struct Case {
    const char* name;
    bool https;
    bool http2;
    std::string cut;
    bool resent;
  };
  const Case cases[] = {
      {"no byte", false, false, "", true},
      {"one byte", false, false, "H", false},
      {"a status line cut short", false, false, "HTTP/1.1 20", false},
      {"a status line without headers", false, false, "HTTP/1.1 200 OK\r\n", false},
      {"TLS, no byte but the close alert", true, false, "", true},
      {"TLS, one byte", true, false, "H", false},
      {"TLS, a status line cut short", true, false, "HTTP/1.1 20", false},
      {"HTTP/2, window updates only", true, true, "", false},
      {"HTTP/2, the stream refused", true, true, refusedStream, false},
      {"HTTP/2, GOAWAY below the stream", true, true, goAwayBefore3, false},
      {"HTTP/2, the response's headers cut short", true, true, headersCut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer::Options serverOptions{.requestsPerConnection = 1, .cutAnswer = c.cut};
    if (c.https) serverOptions.tls = tls(c.http2);
    HttpServer server({}, serverOptions);
    http::ConnectionPool pool(orvek::clock::systemClock());
    ASSERT_TRUE(send(server.url(), options(&pool)));
    auto r = send(server.url(), options(&pool));
    EXPECT_EQ(r.has_value(), c.resent) << (r ? "accepted" : r.error().message);
    EXPECT_EQ(server.requests().size(), c.resent ? 3u : 2u) << "requests the server read whole";
    EXPECT_EQ(server.connections(), c.resent ? 2u : 1u);
  }
}

TEST_F(ConnectionReuse, IdleConnectionIsClosedAfterTheIdleLimit) {
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    HttpServer server({}, {.tls = tls(http2)});
    FakeClock clock;
    http::ConnectionPool pool(clock, 90s);
    ASSERT_TRUE(send(server.url(), options(&pool)));
    ASSERT_TRUE(send(server.url(), options(&pool)));
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(pool.idle(), 1u);

    // Short of the limit the connection stays; at the limit the pool's own
    // thread closes it, without another request.
    ASSERT_TRUE(clock.awaitWaiters());
    clock.advance(90s - 1ms);
    ASSERT_TRUE(clock.awaitWaiters());
    EXPECT_EQ(pool.idle(), 1u);
    EXPECT_EQ(server.endedConnections(), 0u);
    clock.advance(1ms);
    EXPECT_TRUE(eventually([&] { return server.endedConnections() == 1; }, 60s))
        << "the client closes the idle connection without another request";
    EXPECT_EQ(pool.idle(), 0u);
  }
}

}  // namespace
}  // namespace orvek::testing
