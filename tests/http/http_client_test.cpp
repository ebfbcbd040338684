// The HTTP client against loopback servers: the time limit on a test clock,
// how text from a server is quoted in errors, and which files of trusted
// roots are taken.
#include "http/http_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>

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
  EXPECT_EQ(loop.requests().size(), 10u);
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

// A FIFO in a resolver file's place would hold the call in open(2) beyond
// any time limit, a device keep it reading: the call fails at once, sends
// nothing, and the next call with the files in order goes out.
TEST(HttpClient, ResolverFileThatIsNotAFileFailsTheCallAtOnce) {
  testing::TempDir dir;
  const std::string fifo = dir.file("resolv.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  dir.write("hosts", "127.0.0.1 localhost\n");
  const std::string hosts = dir.file("hosts");
  HttpServer server;
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {fifo, "a FIFO, not a regular file"},
      {"/dev/zero", "a device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ResolverFile files[] = {{hosts, kMiB}, {c.path, kMiB}};
    HttpOptions options;
    options.timeout = 60s;
    options.resolverFiles = files;
    const auto start = std::chrono::steady_clock::now();
    const auto r = post(server.url() + "/x", options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Post \"" + server.url() + "/x\": resolver file \"" + c.path + "\" not taken: " + c.reason);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "long before the time limit";
    EXPECT_TRUE(server.requests().empty());
  }
  const ResolverFile fixed[] = {{hosts, kMiB}};
  HttpOptions options;
  options.resolverFiles = fixed;
  const auto r = post(server.url() + "/x", options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace orvek::http
