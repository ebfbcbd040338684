// The HTTP client against servers that misbehave: each fault gives one
// failed call (an accepted one for a 200 whose body never ends) within the
// time limit, and none of them can end the process with SIGPIPE. The tests
// run with SIGPIPE's default action, so a signal would fail them by ending
// the test process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "http/connection_pool.h"
#include "http/post_helpers.h"
#include "support/hostile_server.h"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// These tests run in real time against real sockets, with a short limit
// of the caller's (the limit on a test clock is shown in
// http_client_test.cpp). A failure must not come before the limit; the upper
// bounds only tell a fault that ends by itself from one that hangs until the
// limit or for ever, so they are far above what a loaded machine needs.
constexpr std::chrono::milliseconds kLimit{500};    // for the faults that last
constexpr std::chrono::milliseconds kQuick{30000};  // for the faults that end by themselves

class HostileServer : public ::testing::Test {
 public:
  // One call's error text ("" when accepted), whether it ran out of
  // time, and how long it took.
  struct Outcome {
    std::string error;
    bool timedOut;
    steady_clock::duration took;
  };

 protected:
  void SetUp() override { previousSigpipe_ = signal(SIGPIPE, SIG_DFL); }
  void TearDown() override { signal(SIGPIPE, previousSigpipe_); }

  // One POST, directly unless `proxies` name a proxy.
  static Outcome send(const std::string& apiUrl, http::ProxySettings proxies = {},
                      std::chrono::milliseconds timeout = kQuick) {
    http::HttpOptions http;
    http.proxies = std::move(proxies);
    http.timeout = timeout;
    const auto start = steady_clock::now();
    auto r = sendTo(apiUrl, std::move(http));
    return {r ? "" : r.error().message, !r && r.error().isTimedOut(), steady_clock::now() - start};
  }

 private:
  void (*previousSigpipe_)(int) = SIG_DFL;
};

void expectTimeLimit(const HostileServer::Outcome& o, const std::string& url) {
  EXPECT_TRUE(o.error.starts_with("Post \"" + url + "/agent/heartbeat\": ")) << o.error;
  EXPECT_TRUE(o.timedOut) << o.error;
  EXPECT_GE(o.took, kLimit * 9 / 10);  // the library's own timer may round down a little
}

TEST_F(HostileServer, ResetInTheMiddleOfTheHeadersFails) {
  RawServer server(hostile::resetMidHeaders());
  const Outcome o = send(server.url());
  EXPECT_TRUE(o.error.starts_with("Post \"" + server.url() + "/agent/heartbeat\": ")) << o.error;
  EXPECT_FALSE(o.timedOut) << o.error;
  ASSERT_EQ(server.heads().size(), 1u);
  EXPECT_TRUE(server.heads()[0].starts_with("POST /agent/heartbeat HTTP/1.1\r\n")) << server.heads()[0];
}

TEST_F(HostileServer, HeadersThatDripPastTheLimitFailAtTheLimit) {
  RawServer server(hostile::dripHeaders(50ms));
  expectTimeLimit(send(server.url(), {}, kLimit), server.url());
}

// A body that cannot be read to its end within its bounds (64 KiB, a tenth
// of the time limit) or whose framing is broken closes the connection; the
// result is still the status's, and the next call sends on a new
// connection, each request once.
TEST_F(HostileServer, BodyPastItsBoundsClosesTheConnectionAndKeepsTheResult) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    RawServer::Behaviour behaviour;
  } cases[] = {
      {"an endless chunked body", hostile::endlessBody()},
      {"a body that stalls", hostile::answerAndHold(ok + "Content-Length: 100\r\n\r\n0123456789")},
      {"a chunk size that overflows",
       hostile::answerAndHold(ok + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFF\r\nabc")},
      {"a length of twenty digits",
       hostile::answerAndHold(ok + "Content-Length: 99999999999999999999\r\n\r\nab")},
      {"a length past the bound", hostile::answerAndHold(ok + "Content-Length: 65537\r\n\r\nab")},
      {"70 KB without a length", hostile::answerAndHold(ok + "\r\n" + std::string(70'000, 'u'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.behaviour);
    http::ConnectionPool pool(orvek::clock::systemClock());
    for (int i = 0; i < 2; ++i) {
      http::HttpOptions http;
      http.timeout = 3s;
      http.pool = &pool;
      auto r = sendTo(server.url(), std::move(http));
      EXPECT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(server.heads().size(), 2u);
  }
}

TEST_F(HostileServer, HeaderBlockWithoutEndFails) {
  struct Case {
    const char* name;
    bool oneLine;
  } cases[] = {{"one header line without end", true}, {"header lines without end", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(hostile::endlessHeaders(c.oneLine));
    const Outcome o = send(server.url());
    EXPECT_TRUE(o.error.starts_with("Post \"" + server.url() + "/agent/heartbeat\": ")) << o.error;
    EXPECT_LE(o.took, kQuick);
  }
}

TEST_F(HostileServer, TlsHandshakeThatNeverCompletesFailsAtTheLimit) {
  RawServer server(hostile::stalledTlsHandshake());
  expectTimeLimit(send(server.url(/*https=*/true), {}, kLimit), server.url(true));
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HostileServer, ProxyThatRefusesOrDropsTheTunnelFails) {
  // The target needs no address: through a proxy only the proxy's name is
  // resolved, and the tunnel is never opened.
  const std::string target = "https://heartbeat.invalid";
  struct Case {
    const char* name;
    RawServer::Behaviour proxy;
    bool readsConnect;
  } cases[] = {
      {"CONNECT refused with 403", hostile::refuseConnect(403), true},
      {"CONNECT answered with 407", hostile::refuseConnect(407), true},
      {"connection reset at once", hostile::resetAtOnce(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer proxy(c.proxy);
    const Outcome o = send(target, {.httpProxy = "", .httpsProxy = proxy.url(), .noProxy = ""});
    EXPECT_TRUE(o.error.starts_with("Post \"" + target + "/agent/heartbeat\": ")) << o.error;
    EXPECT_FALSE(o.timedOut) << o.error;
    EXPECT_EQ(proxy.connections(), 1u);
    if (c.readsConnect) {
      ASSERT_EQ(proxy.heads().size(), 1u);
      EXPECT_TRUE(proxy.heads()[0].starts_with("CONNECT heartbeat.invalid:443 ")) << proxy.heads()[0];
    }
  }
}

}  // namespace
}  // namespace orvek::testing
