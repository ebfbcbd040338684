// The HTTP client's own rules: the redirect rule as a table, without a
// server; then, against loopback servers, the time limit on a test clock,
// how text from a server is quoted in errors, and which files of trusted
// roots are taken.
#include "http/http_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>

#include "http/redirect.h"
#include "http/url.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/subprocess.h"

namespace orvek::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::Reply;

Hop hopTo(const std::string& url, std::string method = "POST", bool withBody = true) {
  auto u = parseUrl(url);
  EXPECT_TRUE(u) << url;
  return Hop{std::move(method), u ? *u : Url{}, withBody, {}};
}

TEST(NextHop, StatusSchemeChangeAndCredentials) {
  using Kind = NextHop::Kind;
  const std::string https = "https://agent:pw@api.example/agent/heartbeat#f";
  const std::string http = "http://agent:pw@api.example/agent/heartbeat";
  struct Case {
    const char* name;
    std::string from;
    int status;
    std::string location;
    Kind kind;
    std::string method = "";  // of the next hop
    bool withBody = false;
    std::string url = "";  // the next hop's, with user information
    std::string referer = "";
  };
  const Case cases[] = {
      {"200 is final", http, 200, "/x", Kind::kFinal},
      {"300 is final", http, 300, "/x", Kind::kFinal},
      {"304 is final", http, 304, "/x", Kind::kFinal},
      {"302 without Location is final", http, 302, "", Kind::kFinal},
      {"301: a GET without body", http, 301, "/x", Kind::kFollow, "GET", false,
       "http://agent:pw@api.example/x", "http://api.example/agent/heartbeat"},
      {"302: a GET without body", http, 302, "next", Kind::kFollow, "GET", false,
       "http://agent:pw@api.example/agent/next", "http://api.example/agent/heartbeat"},
      {"303: a GET without body", http, 303, "/x", Kind::kFollow, "GET", false,
       "http://agent:pw@api.example/x", "http://api.example/agent/heartbeat"},
      {"307: the same POST", http, 307, "/x", Kind::kFollow, "POST", true, "http://agent:pw@api.example/x",
       "http://api.example/agent/heartbeat"},
      {"308: the same POST", http, 308, "/x", Kind::kFollow, "POST", true, "http://agent:pw@api.example/x",
       "http://api.example/agent/heartbeat"},
      {"an absolute Location carries only its own credentials", http, 307, "http://other.example/y",
       Kind::kFollow, "POST", true, "http://other.example/y", "http://api.example/agent/heartbeat"},
      {"an absolute Location with credentials of its own", http, 302, "http://u2:p2@other.example/y",
       Kind::kFollow, "GET", false, "http://u2:p2@other.example/y", "http://api.example/agent/heartbeat"},
      {"http to https keeps the Referer", http, 308, "https://api.example/y", Kind::kFollow, "POST", true,
       "https://api.example/y", "http://api.example/agent/heartbeat"},
      {"https to https: the Referer without fragment", https, 307, "/y", Kind::kFollow, "POST", true,
       "https://agent:pw@api.example/y", "https://api.example/agent/heartbeat"},
      {"302 from https to http: followed, no Referer", https, 302, "http://api.example/y", Kind::kFollow,
       "GET", false, "http://api.example/y", ""},
      {"303 from https to http: followed, no Referer", https, 303, "http://api.example/y", Kind::kFollow,
       "GET", false, "http://api.example/y", ""},
      {"307 from https to http is refused", https, 307, "http://u:secret@api.example/y", Kind::kRefused},
      {"308 from https to http is refused", https, 308, "http://api.example/y", Kind::kRefused},
      {"a Location that does not parse", http, 302, "http://[::1/x", Kind::kBadLocation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NextHop got = nextHop(hopTo(c.from), c.status, c.location);
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind != Kind::kFollow) continue;
    EXPECT_EQ(got.hop.method, c.method);
    EXPECT_EQ(got.hop.withBody, c.withBody);
    EXPECT_EQ(got.hop.url.toString(), c.url);
    EXPECT_EQ(got.hop.referer, c.referer);
  }

  // A GET or HEAD stays what it was after a 303, and a bodiless hop stays
  // bodiless after a 307.
  EXPECT_EQ(nextHop(hopTo(http, "HEAD", false), 303, "/x").hop.method, "HEAD");
  EXPECT_FALSE(nextHop(hopTo(http, "GET", false), 307, "/x").hop.withBody);

  EXPECT_EQ(nextHop(hopTo(https), 307, "http://u:secret@api.example/y").cause,
            "refused 307 redirect from https to http \"http://u:***@api.example/y\": the body would be sent "
            "unencrypted");
  EXPECT_EQ(nextHop(hopTo(http), 302, "http://[::1/x").cause,
            "failed to parse Location header \"http://[::1/x\": missing ']' in host");
  EXPECT_EQ(tooManyRedirectsCause(), "stopped after " + std::to_string(kMaxRequests) + " redirects");
}

TEST(ShownOutsideText, CutToTwoHundredBytesOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string a197(197, 'a');
  const Case cases[] = {
      {"short: as it is", "http://h/x", "http://h/x"},
      {"exactly 200 bytes", std::string(200, 'a'), std::string(200, 'a')},
      {"201 bytes", std::string(201, 'a'), a197 + "…"},
      {"a two-byte character across the cut", std::string(196, 'a') + "ñññ", std::string(196, 'a') + "…"},
      {"the password hidden first", "http://u:pw@h/" + std::string(300, 'x'),
       "http://u:***@h/" + std::string(182, 'x') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = shownOutsideText(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), kMaxShownOutsideBytes);
  }
}

orvek::Result<HttpResponse> post(const std::string& url, HttpOptions options = {}) {
  auto req = HttpRequest::make("POST", url, "{}");
  if (!req) return std::unexpected(req.error());
  return HttpClient(std::move(options)).send(*req);
}

TEST(HttpClient, TimeLimitIsCountedOnTheCallersClock) {
  HttpServer server([](const RecordedRequest&) { return Reply::never(); });
  FakeClock clock;
  HttpOptions options;
  options.timeout = 10s;
  options.clock = &clock;
  auto call = std::async(std::launch::async, [&] { return post(server.url() + "/x", options); });
  while (server.requests().empty()) std::this_thread::sleep_for(5ms);

  // Short of the limit the call goes on (a second and more, the longest the
  // client goes without looking at the clock); at the limit it ends.
  clock.advance(10s - 1ms);
  EXPECT_EQ(call.wait_for(1500ms), std::future_status::timeout);
  clock.advance(1ms);
  const auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimedOut()) << r.error().message;
  EXPECT_EQ(r.error().message,
            "Post \"" + server.url() + "/x\": client time limit exceeded while awaiting headers");
}

TEST(HttpClient, TextFromTheServerIsQuotedOnceAndCut) {
  const std::string huge = "http://[::1/" + std::string(99 * 1024, 'L');
  const std::string longTarget = "/" + std::string(5000, 'p');
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // after the first URL
  };
  HttpServer loop([&](const RecordedRequest&) { return Reply::redirect(302, longTarget); });
  const Case cases[] = {
      {"a Location that does not parse", Reply::redirect(302, huge),
       "failed to parse Location header \"" + shownOutsideText(huge) + "\": missing ']' in host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const RecordedRequest&) { return c.reply; });
    const auto r = post(server.url() + "/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Post \"" + server.url() + "/x\": " + c.want);
    EXPECT_LT(r.error().message.size(), 400u);
  }
  // Too many redirects name the last Location, cut.
  const auto r = post(loop.url() + "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Post \"" + shownOutsideText(longTarget) + "\": stopped after 10 redirects");
  EXPECT_EQ(loop.requests().size(), static_cast<size_t>(kMaxRequests));
}

TEST(HttpClient, OnlyARegularFileOfRootsIsTaken) {
  testing::TempDir dir;
  dir.write("dir/.keep", "");
  const std::string fifo = dir.file("fifo.pem");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string file;
    std::string reason;
    int errnum;
  };
  const Case cases[] = {
      {"missing", dir.file("missing.pem"), "No such file or directory", ENOENT},
      {"a FIFO without a writer", fifo, "not a regular file", EINVAL},
      {"a directory", dir.file("dir"), "Is a directory", EISDIR},
      {"a device", "/dev/zero", "not a regular file", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOptions options;
    options.roots.file = c.file;
    const auto r = post("https://127.0.0.1:1/x", options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Post \"https://127.0.0.1:1/x\": TLS: cannot read the trusted certificates \"" + c.file +
                  "\": " + c.reason);
    EXPECT_EQ(r.error().errnum(), c.errnum);
  }
}

}  // namespace
}  // namespace orvek::http
