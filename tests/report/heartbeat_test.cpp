#include "report/heartbeat.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "metrics/json.h"
#include "report/heartbeat_helpers.h"
#include "support/http_server.h"

namespace {

using orvek::config::Config;
using orvek::metrics::Metricas;
using orvek::report::encodeHeartbeat;
using orvek::report::HeartbeatRequest;
using orvek::report::sendHeartbeat;
using orvek::testing::HttpServer;
using orvek::testing::RecordedRequest;
using orvek::testing::Reply;

Metricas sampleRecord() {
  Metricas m;
  m.Hostname = "web-1";
  m.OS = "linux 12.11";
  m.Arch = "amd64";
  m.Uptime = 90061;
  m.UptimeStr = "1d 1h 1m";
  m.CPU.Nucleos = 4;
  m.CPU.Porcentaje = 12.5;
  m.TopProcs.emplace();
  m.TopProcs->push_back({42, "a&b \"q\" ñ", 1.5, 12.25});
  m.ReportadoEn = "2024-05-06T07:08:09Z";
  return m;
}

Config configFor(std::string apiUrl, std::string token = "secret-token") {
  return orvek::testing::configFor(std::move(apiUrl), std::move(token));
}

std::string errorOf(const orvek::Result<void>& r) { return r ? "(no error)" : r.error().message; }

std::set<std::string> headerNames(const RecordedRequest& req) {
  std::set<std::string> names;
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    names.insert(lower);
  }
  return names;
}

TEST(EncodeHeartbeat, MembersInOrderAndEscaped) {
  struct Case {
    const char* name;
    HeartbeatRequest req;
    std::string want;
  };
  const Case cases[] = {
      {"no renice action: two members",
       {"tok", "{\"a\":1}", ""},
       R"({"token":"tok","metricas":"{\"a\":1}"})"},
      {"renice action comes last",
       {"tok", "{}", "renice -n 19 -p 42"},
       R"({"token":"tok","metricas":"{}","renice_action":"renice -n 19 -p 42"})"},
      {"quote and backslash in the token", {"a\"b\\c", "{}", ""}, R"({"token":"a\"b\\c","metricas":"{}"})"},
      {"invalid UTF-8 in the token", {"x\xffy", "{}", ""}, R"({"token":"x\ufffdy","metricas":"{}"})"},
      {"an escape of the record gets its backslash doubled",
       {"t", R"({"nombre":"a\u0026b"})", ""},
       R"({"token":"t","metricas":"{\"nombre\":\"a\\u0026b\"}"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeHeartbeat(c.req), c.want);
  }
}

TEST(Heartbeat, PostsTheBodyWithExactlyThePromisedHeaders) {
  HttpServer server;
  const Metricas m = sampleRecord();
  // Over a megabyte, where curl would on its own ask for "100-continue".
  const std::string token = "secret-token-" + std::string(1100000, 'k');
  ASSERT_TRUE(sendHeartbeat(configFor(server.url(), token), m, "renice -n 19 -p 42"));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/agent/heartbeat");
  EXPECT_EQ(req.version, "HTTP/1.1");
  EXPECT_EQ(headerNames(req), (std::set<std::string>{"host", "content-type", "user-agent", "accept-encoding",
                                                     "content-length"}));
  for (const char* name : {"Host", "Content-Type", "User-Agent", "Accept-Encoding", "Content-Length"}) {
    EXPECT_EQ(req.headerCount(name), 1u) << name;
  }
  EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "orvek-agent/1.0");
  EXPECT_EQ(req.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));

  // Decoding once gives the record's compact text; decoding that gives the record.
  const auto body = nlohmann::ordered_json::parse(req.body);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "metricas", "renice_action"}));
  EXPECT_EQ(body["token"], token);
  EXPECT_EQ(body["renice_action"], "renice -n 19 -p 42");
  const auto metJSON = orvek::metrics::toJson(m);
  ASSERT_TRUE(metJSON);
  EXPECT_EQ(body["metricas"].get<std::string>(), *metJSON);
  EXPECT_EQ(req.body, encodeHeartbeat({token, *metJSON, "renice -n 19 -p 42"}));
}

TEST(Heartbeat, PathIsAppendedToTheUrlAsWritten) {
  HttpServer server;
  struct Case {
    const char* suffix;  // after scheme, host and port
    const char* target;  // what the server sees
  };
  const Case cases[] = {
      {"", "/agent/heartbeat"},
      {"/", "//agent/heartbeat"},
      {"/api", "/api/agent/heartbeat"},
      {"/api/..", "/api/../agent/heartbeat"},    // no dot segment is removed
      {"/api?k=v", "/api?k=v/agent/heartbeat"},  // appended to the query's last value
      {"/api#top", "/api"},                      // appended to the fragment, which is not sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    const size_t before = server.requests().size();
    auto r = sendHeartbeat(configFor(server.url() + c.suffix), sampleRecord(), "");
    ASSERT_TRUE(r) << r.error().message;
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().target, c.target);
  }
}

TEST(Heartbeat, OnlyStatus200Succeeds) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;  // nullptr: success
  };
  Reply hugeUnsentBody = Reply::withStatus(200);
  hugeUnsentBody.headers.emplace_back("Content-Length", "1000000000");
  // A header line that starts like a status line is still a header.
  Reply statusLikeHeader = Reply::withStatus(200, "{\"ok\":true}");
  statusLikeHeader.headers.emplace_back("HTTP/x", "1");
  Reply statusLikeHeader500 = Reply::withStatus(500, "boom");
  statusLikeHeader500.headers.emplace_back("HTTP/x", "1");
  const Case cases[] = {
      {"200 with a body", Reply::withStatus(200, "{\"ok\":true}"), nullptr},
      {"200 whose body never comes: the body is not read", hugeUnsentBody, nullptr},
      {"201", Reply::withStatus(201), "API respondió 201"},
      {"204", Reply::withStatus(204), "API respondió 204"},
      {"500", Reply::withStatus(500, "boom"), "API respondió 500"},
      {"302 without Location is final", Reply::withStatus(302), "API respondió 302"},
      {"300 is not followed", Reply::redirect(300, "/elsewhere"), "API respondió 300"},
      {"304", Reply::withStatus(304), "API respondió 304"},
      {"200 with a header named like a status line", statusLikeHeader, nullptr},
      {"500 with a header named like a status line", statusLikeHeader500, "API respondió 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const RecordedRequest&) { return c.reply; });
    auto r = sendHeartbeat(configFor(server.url()), sampleRecord(), "");
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      EXPECT_EQ(errorOf(r), c.error);
    }
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// The rule itself is tested as a table (NextHop in redirect_test.cpp);
// this shows it applied on the wire, for a redirect that drops the body and
// one that repeats it.
TEST(Heartbeat, FollowsRedirectsWithTheRightMethod) {
  struct Case {
    int status;
    bool samePost;
  };
  for (const Case c : {Case{302, false}, Case{307, true}}) {
    SCOPED_TRACE(c.status);
    HttpServer server([&](const RecordedRequest& req) {
      return req.target == "/agent/heartbeat" ? Reply::redirect(c.status, "next?x=1")
                                              : Reply::withStatus(200);
    });
    auto r = sendHeartbeat(configFor(server.url()), sampleRecord(), "");
    ASSERT_TRUE(r) << r.error().message;
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const RecordedRequest& hop = reqs[1];
    EXPECT_EQ(hop.target, "/agent/next?x=1");
    EXPECT_EQ(hop.header("Referer"), server.url() + "/agent/heartbeat");
    EXPECT_EQ(hop.header("Content-Type"), "application/json");
    EXPECT_EQ(hop.header("User-Agent"), "orvek-agent/1.0");
    EXPECT_FALSE(hop.header("Expect"));
    if (c.samePost) {
      EXPECT_EQ(hop.method, "POST");
      EXPECT_EQ(hop.body, reqs[0].body);
      EXPECT_EQ(hop.header("Content-Length"), std::to_string(reqs[0].body.size()));
    } else {
      EXPECT_EQ(hop.method, "GET");
      EXPECT_EQ(hop.body, "");
      EXPECT_FALSE(hop.header("Content-Length"));
    }
  }
}

TEST(Heartbeat, AtMostTenRequestsPerCall) {
  // /agent/heartbeat -> /r/1 -> /r/2 ...; /r/N answers 200 once N reaches `last`.
  for (const int last : {9, 10}) {
    SCOPED_TRACE(last);
    HttpServer server([&](const RecordedRequest& req) {
      const int n = req.target == "/agent/heartbeat" ? 0 : std::stoi(req.target.substr(3));
      return n == last ? Reply::withStatus(200) : Reply::redirect(302, "/r/" + std::to_string(n + 1));
    });
    auto r = sendHeartbeat(configFor(server.url()), sampleRecord(), "");
    EXPECT_EQ(server.requests().size(), 10u);
    if (last == 9) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      EXPECT_EQ(errorOf(r), "Post \"/r/10\": stopped after 10 redirects");
    }
  }
}

TEST(Heartbeat, CredentialsFromTheUrlAndWhereTheyGo) {
  HttpServer other;
  HttpServer server([&](const RecordedRequest& req) {
    if (req.target == "/agent/heartbeat") return Reply::redirect(307, "/same");
    return Reply::redirect(307, other.url() + "/other");
  });
  const std::string base = "http://agent:p%40ss@127.0.0.1:" + std::to_string(server.port());
  auto r = sendHeartbeat(configFor(base), sampleRecord(), "");
  ASSERT_TRUE(r) << r.error().message;

  const std::string basic = "Basic YWdlbnQ6cEBzcw==";  // agent:p@ss
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), basic);
  EXPECT_EQ(reqs[1].header("Authorization"), basic) << "a relative Location stays with the same credentials";
  EXPECT_EQ(reqs[1].header("Referer"), server.url() + "/agent/heartbeat") << "no user information";
  const auto away = other.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].header("Authorization")) << "credentials are not sent to another authority";
  EXPECT_EQ(away[0].header("Referer"), server.url() + "/same");
}

TEST(Heartbeat, FailuresBeforeAnythingIsSent) {
  const uint16_t closed = orvek::testing::freeLoopbackPort();
  const std::string port = std::to_string(closed);
  struct Case {
    std::string apiUrl;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:8080",
       "parse \"127.0.0.1:8080/agent/heartbeat\": first path segment in URL cannot contain colon"},
      {"example.com", "Post \"example.com/agent/heartbeat\": unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1:" + port,
       "Post \"ftp://127.0.0.1:" + port + "/agent/heartbeat\": unsupported protocol scheme \"ftp\""},
      {"http://", "Post \"http:///agent/heartbeat\": no host in request URL"},
      {"http://u:pw@:" + port, "Post \"http://u:***@:" + port + "/agent/heartbeat\": no host in request URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apiUrl);
    EXPECT_EQ(errorOf(sendHeartbeat(configFor(c.apiUrl), sampleRecord(), "")), c.error);
  }
}

TEST(Heartbeat, RecordThatCannotBeEncodedIsNotSent) {
  HttpServer server;
  Metricas m = sampleRecord();
  m.CPU.Porcentaje = std::numeric_limits<double>::quiet_NaN();
  const auto encoded = orvek::metrics::toJson(m);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(errorOf(sendHeartbeat(configFor(server.url()), m, "")), encoded.error().message);
  EXPECT_EQ(server.connections(), 0u);
}

TEST(Heartbeat, ConnectionFailuresNameTheUrlWithoutThePassword) {
  const std::string closed = std::to_string(orvek::testing::freeLoopbackPort());
  const std::string err =
      errorOf(sendHeartbeat(configFor("http://agent:hunter2@127.0.0.1:" + closed), sampleRecord(), ""));
  EXPECT_TRUE(err.starts_with("Post \"http://agent:***@127.0.0.1:" + closed + "/agent/heartbeat\": ")) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos);

  // After a redirect the URL is the redirect's target.
  HttpServer server(
      [&](const RecordedRequest&) { return Reply::redirect(308, "http://127.0.0.1:" + closed + "/x"); });
  const std::string hopErr = errorOf(sendHeartbeat(configFor(server.url()), sampleRecord(), ""));
  EXPECT_TRUE(hopErr.starts_with("Post \"http://127.0.0.1:" + closed + "/x\": ")) << hopErr;

  // A Location that does not parse is named once, with the URL that sent it.
  HttpServer badLocation([](const RecordedRequest&) { return Reply::redirect(302, "http://[::1/x"); });
  EXPECT_EQ(errorOf(sendHeartbeat(configFor(badLocation.url()), sampleRecord(), "")),
            "Post \"" + badLocation.url() +
                "/agent/heartbeat\": failed to parse Location header \"http://[::1/x\": missing ']' in host");
}

TEST(Heartbeat, ReachesAnIpv6LoopbackServer) {
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool haveV6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) close(probe);
  if (!haveV6) GTEST_SKIP() << "no IPv6 loopback here";
  HttpServer server({}, {.host = "::1"});
  auto r = sendHeartbeat(configFor(server.url() + "/api"), sampleRecord(), "");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/agent/heartbeat");
}

// The caller learns the final answer's status and Retry-After as sent,
// after a redirect too; the result is the status's alone.
TEST(Heartbeat, HandsTheFinalAnswersStatusAndRetryAfterToTheCaller) {
  struct Case {
    const char* name;
    int status;
    const char* retryAfter;  // null: no header
    std::string error;
  } cases[] = {
      {"503 with seconds", 503, "120", "API respondió 503"},
      {"429 with a date", 429, "Fri, 31 Dec 2100 23:59:59 GMT", "API respondió 429"},
      {"200 with one", 200, "5", "(no error)"},
      {"503 without one", 503, nullptr, "API respondió 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const RecordedRequest& req) {
      if (req.target == "/agent/heartbeat") return Reply::redirect(307, "/v2/agent/heartbeat");
      Reply r = Reply::withStatus(c.status, "{\"error\":\"busy\"}");
      if (c.retryAfter) r.headers.emplace_back("Retry-After", c.retryAfter);
      return r;
    });
    orvek::report::HeartbeatAnswer answer;
    const auto r =
        sendHeartbeat(configFor(server.url()), sampleRecord(), "", orvek::http::HttpOptions{}, &answer);
    EXPECT_EQ(errorOf(r), c.error);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.retryAfter, c.retryAfter ? c.retryAfter : "");
  }
}

TEST(Heartbeat, ServerThatNeverAnswersFailsAtTheCallersTimeLimit) {
  // The agent's limit is 10 s; a caller's own limit is kept, so this waits
  // 300 ms (the limit on a test clock is shown in http_client_test.cpp).
  EXPECT_EQ(orvek::report::kHeartbeatTimeout, std::chrono::seconds(10));
  EXPECT_EQ(orvek::http::environmentHttpOptions(orvek::report::kHeartbeatTimeout).timeout,
            std::chrono::seconds(10));
  HttpServer server([](const RecordedRequest&) { return Reply::never(); });
  orvek::http::HttpOptions http;
  http.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const auto r = sendHeartbeat(configFor(server.url()), sampleRecord(), "", http);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string err = errorOf(r);
  EXPECT_TRUE(err.starts_with("Post \"" + server.url() + "/agent/heartbeat\": ")) << err;
  EXPECT_TRUE(!r && r.error().isTimedOut()) << err;
  // Never much before the limit (the library's own timer may round down a little).
  EXPECT_GE(elapsed, std::chrono::milliseconds(270));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Heartbeat, PeerClosingEarlyDoesNotRaiseSigpipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process runs with SIGPIPE's default action, which would end it; the
  // server resets the connection while a large body is still being written.
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        HttpServer server({}, {.closeWithoutReading = true});
        auto r = sendHeartbeat(configFor(server.url(), std::string(32 << 20, 'x')), sampleRecord(), "");
        std::_Exit(r ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
