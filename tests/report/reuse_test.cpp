// Connections kept between heartbeats, counted by real loopback servers:
// kept while responses have no body or the protocol is HTTP/2, closed after
// a body, never costing a heartbeat when the server closed them meanwhile,
// and closed by the client once idle for the idle limit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "metrics/metricas.h"
#include "report/heartbeat.h"
#include "support/http_server.h"
#include "support/tls.h"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;

// Each test starts a loopback server, sends heartbeats through send() and compares the server's
// connection and request counts with what the reuse rules predict. The fixture shares one test
// certificate authority across the suite, from which tls() makes server contexts and options()
// makes client settings. Every case builds its own HttpServer, so counts start from zero. Closes
// that happen in the background are polled for with eventually(), because they may show up at the
// server only after the heartbeat has returned.
constexpr int kHeartbeats = 5;

// Config and metrics are built anew on each call, so a connection kept from one call to the next
// cannot depend on them. The options are taken by value, which lets a caller pass the same object
// repeatedly.
platform::Result<void> send(const std::string& apiUrl, report::HttpOptions http) {
  config::Config cfg;
  cfg.APIURL = apiUrl;
  cfg.Token = "tok";
  metrics::Metricas m;
  m.Hostname = "web-1";
  return report::sendHeartbeat(cfg, m, "", std::move(http));
}

// Waits up to `limit` for `done`, in short steps.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the time, so it runs at least once even with a limit of zero.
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
    // A fatal assertion here only leaves this function. pki_ then stays null, and SetUp() turns
    // that into a failure of each test.
    ASSERT_TRUE(made) << made.error().message;
    // The suite owns the raw pointer from here until TearDownTestSuite() deletes it.
    pki_ = std::move(*made).release();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(pki_, nullptr); }

  static std::shared_ptr<const TlsServerContext> tls(bool http2) {
    auto ctx = TlsServerContext::create(pki_->server(), http2);
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. On
    // failure the null result is the same value the plain HTTP cases pass.
    EXPECT_TRUE(ctx) << ctx.error().message;
    return ctx ? *ctx : nullptr;
  }
  // Trusts the test authority and reaches every server directly.
  static report::HttpOptions options() {
    report::HttpOptions http;
    http.roots.file = pki_->caCert();
    return http;
  }

  static TestPki* pki_;
};

TestPki* ConnectionReuse::pki_ = nullptr;

TEST_F(ConnectionReuse, KeptUnlessTheResponseHadABodyOnHttp1) {
  struct Case {
    const char* name;
    bool https;
    bool http2;
    Reply reply;
    bool accepted;
    size_t connections;  // for kHeartbeats heartbeats
  };
  Reply closing = Reply::withStatus(200);
  closing.headers.emplace_back("Connection", "close");
  Reply lengthZero = Reply::withStatus(200);
  lengthZero.headers.emplace_back("Content-Length", "0");
  // Acceptance and reuse are independent: the 204 case expects all five heartbeats to be rejected
  // and still a single connection.
  const Case cases[] = {
      {"HTTP/1.1, 200 without a body", false, false, Reply::withStatus(200), true, 1},
      {"HTTP/1.1, 204", false, false, Reply::withStatus(204), false, 1},
      {"HTTP/1.1 over TLS, Content-Length 0", true, false, lengthZero, true, 1},
      {"HTTP/1.1, 200 with a body", false, false, Reply::withStatus(200, "{\"ok\":true}"), true, kHeartbeats},
      {"HTTP/1.1 over TLS, 200 with a body", true, false, Reply::withStatus(200, "ok"), true, kHeartbeats},
      {"HTTP/1.1, the server closes after answering", false, false, closing, true, kHeartbeats},
      {"HTTP/2, 200 without a body", true, true, Reply::withStatus(200), true, 1},
      {"HTTP/2, 200 with a body: only its stream is reset", true, true, Reply::withStatus(200, "ok"), true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const RecordedRequest&) { return c.reply; },
                      {.tls = c.https ? tls(c.http2) : nullptr});
    for (int i = 0; i < kHeartbeats; ++i) {
      // Fresh options each time show that reuse works across unrelated calls, not through a shared
      // options object.
      auto r = send(server.url(), options());
      EXPECT_EQ(r.has_value(), c.accepted) << (r ? "accepted" : r.error().message);
    }
    EXPECT_EQ(server.connections(), c.connections);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), static_cast<size_t>(kHeartbeats));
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
    report::HttpOptions http = options();
    http.reuseConnections = false;
    for (int i = 0; i < kHeartbeats; ++i) ASSERT_TRUE(send(server.url(), http));
    EXPECT_EQ(server.connections(), static_cast<size_t>(kHeartbeats));
    // Polled, since the server may notice the last close only after send() has returned.
    EXPECT_TRUE(eventually([&] { return server.endedConnections() == kHeartbeats; }, 5s))
        << "each connection is closed after its heartbeat";
  }
}

TEST_F(ConnectionReuse, ServerThatClosesKeptConnectionsCostsNoHeartbeat) {
  struct Case {
    const char* name;
    bool https;
    HttpServer::Options server;
    // 300 ms is well past the 50 ms idle close, so the server has closed the connection before the
    // next heartbeat starts.
    std::chrono::milliseconds pause;  // between heartbeats
    bool http2 = false;
  };
  const Case cases[] = {
      {"closes idle connections after 50 ms", false, {.idleClose = 50ms}, 300ms},
      {"closes idle TLS connections after 50 ms", true, {.idleClose = 50ms}, 300ms},
      // The request meets a connection that is closed as it arrives: the
      // client sees it die before any answer and sends it again.
      {"drops the second request on a connection", false, {.requestsPerConnection = 1}, 0ms},
      {"drops the second request on a TLS connection", true, {.requestsPerConnection = 1}, 0ms},
      {"drops the second stream on an HTTP/2 connection", true, {.requestsPerConnection = 1}, 0ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the case is const and the TLS context is added per case.
    HttpServer::Options serverOptions = c.server;
    if (c.https) serverOptions.tls = tls(c.http2);
    HttpServer server({}, serverOptions);
    for (int i = 0; i < kHeartbeats; ++i) {
      if (i > 0) std::this_thread::sleep_for(c.pause);
      auto r = send(server.url(), options());
      EXPECT_TRUE(r) << "heartbeat " << i << ": " << r.error().message;
    }
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(kHeartbeats)) << "each answered once";
    // With one request per connection, heartbeat 0 opens the first connection; heartbeat 1 is
    // dropped on it and succeeds on a second, and so on up to five.
    EXPECT_EQ(server.connections(), static_cast<size_t>(kHeartbeats));
  }
}

TEST_F(ConnectionReuse, IdleConnectionIsClosedAfterTheIdleLimit) {
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    HttpServer server({}, {.tls = tls(http2)});
    report::HttpOptions http = options();
    http.idleTimeout = 400ms;
    // Taken before the first heartbeat, so the measured time includes the whole idle period and a
    // correct client cannot fall below 400 ms.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(send(server.url(), http));
    ASSERT_TRUE(send(server.url(), http));
    // Checks that the second heartbeat reused the connection, so the single close awaited next is
    // that of the only connection.
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_TRUE(eventually([&] { return server.endedConnections() == 1; }, 5s))
        << "the client closes the idle connection without another request";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  }
}

}  // namespace
}  // namespace orvek::testing
