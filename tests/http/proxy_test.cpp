#include "http/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "http/connection_pool.h"
#include "http/post_helpers.h"
#include "support/http_server.h"
#include "support/subprocess.h"
#include "support/tls.h"

extern char** environ;

namespace {

using orvek::http::proxyFor;
using orvek::http::ProxySettings;
using orvek::http::proxySettingsFrom;
using orvek::http::useProxy;
using orvek::testing::HttpServer;
using orvek::testing::RecordedRequest;
using orvek::testing::Reply;

TEST(UseProxy, NoProxyEntries) {
  struct Case {
    const char* name;
    const char* noProxy;
    const char* host;
    const char* port;
    bool proxied;
  };
  const Case cases[] = {
      {"empty list", "", "api.example.com", "80", true},
      {"star", "*", "api.example.com", "443", false},
      {"name covers itself", "example.com", "example.com", "80", false},
      {"name covers sub-domains", "example.com", "api.example.com", "80", false},
      {"name is not a bare suffix", "example.com", "notexample.com", "80", true},
      {"leading dot: sub-domains only", ".example.com", "example.com", "80", true},
      {"leading dot covers a sub-domain", ".example.com", "api.example.com", "80", false},
      {"star dot: sub-domains only", "*.example.com", "example.com", "80", true},
      {"name with the right port", "example.com:8080", "example.com", "8080", false},
      {"name with another port", "example.com:8080", "example.com", "80", true},
      {"IP address", "10.1.2.3", "10.1.2.3", "80", false},
      {"other IP address", "10.1.2.3", "10.1.2.4", "80", true},
      {"IP address and port", "10.1.2.3:8443", "10.1.2.3", "443", true},
      {"CIDR range", "10.0.0.0/8", "10.200.0.1", "80", false},
      {"outside the CIDR range", "10.0.0.0/8", "11.0.0.1", "80", true},
      {"CIDR does not cover names", "10.0.0.0/8", "ten.example", "80", true},
      {"IPv6 range", "fd00::/8", "fd12::1", "80", false},
      {"bracketed IPv6 with port", "[fd00::2]:80", "fd00::2", "80", false},
      {"list with blanks and case", " other.org , Example.COM ", "API.example.com", "80", false},
      {"localhost is never proxied", "", "localhost", "80", false},
      {"loopback IPv4 range", "", "127.0.0.53", "80", false},
      {"loopback IPv6", "", "::1", "80", false},
      {"IPv4-mapped loopback", "", "::ffff:127.0.0.1", "80", false},
      // Other spellings of this machine, as the HTTP library reads them.
      {"short IPv4 form", "", "127.1", "80", false},
      {"three-part IPv4 form", "", "127.0.1", "80", false},
      {"one number", "", "2130706433", "80", false},
      {"hexadecimal", "", "0x7f.1", "80", false},
      {"octal", "", "0177.0.0.1", "80", false},
      {"leading zeros", "", "127.000.000.001", "80", false},
      {"absolute IPv4 form", "", "127.0.0.1.", "80", false},
      {"percent escapes", "", "%31%32%37.0.0.1", "80", false},
      {"localhost in capitals", "", "LOCALHOST", "80", false},
      {"absolute localhost", "", "localhost.", "80", false},
      {"sub-domain of localhost", "", "api.localhost", "80", false},
      {"absolute sub-domain of localhost", "", "api.localhost.", "80", false},
      {"IPv6 loopback written out", "", "0:0:0:0:0:0:0:1", "80", false},
      {"IPv6 loopback with a zone", "", "::1%25lo", "80", false},
      {"IPv4-mapped loopback in hex", "", "::ffff:7f00:1", "80", false},
      // Not this machine: still proxied.
      {"a name ending in localhost", "", "notlocalhost", "80", true},
      {"localhost as a sub-domain", "", "localhost.example.com", "80", true},
      {"outside 127.0.0.0/8", "", "128.1", "80", true},
      {"127 as a name's first label", "", "127.example.com", "80", true},
      {"IPv4-compatible, not mapped", "", "::127.0.0.1", "80", true},
      {"unspecified address", "", "0.0.0.0", "80", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(useProxy(c.noProxy, c.host, c.port), c.proxied);
  }
}

TEST(ProxySettingsFrom, UpperCaseWinsWhenSet) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    ProxySettings want;
  };
  const Case cases[] = {
      {"upper case wins",
       {{"HTTP_PROXY", "up:1"},
        {"http_proxy", "low:1"},
        {"HTTPS_PROXY", "UP:2"},
        {"https_proxy", "low:2"},
        {"NO_PROXY", "a"},
        {"no_proxy", "b"}},
       {"up:1", "UP:2", "a"}},
      {"lower case alone",
       {{"http_proxy", "low:1"}, {"https_proxy", "low:2"}, {"no_proxy", "b"}},
       {"low:1", "low:2", "b"}},
      {"empty upper case falls back", {{"HTTP_PROXY", ""}, {"http_proxy", "low:1"}}, {"low:1", "", ""}},
      {"https does not borrow http", {{"HTTP_PROXY", "up:1"}}, {"up:1", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxySettings got = proxySettingsFrom([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.httpProxy, c.want.httpProxy);
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy);
    EXPECT_EQ(got.noProxy, c.want.noProxy);
  }
}

TEST(ProxyFor, ChoosesByScheme) {
  struct Case {
    const char* name;
    ProxySettings settings;
    const char* target;
    const char* want;  // a proxy, "" for direct, or the start of an error after '!'
  };
  const Case cases[] = {
      {"no scheme means http",
       {"proxy.example:3128", "", ""},
       "http://api.example/x",
       "http://proxy.example:3128"},
      {"default port of an http proxy",
       {"http://proxy.example", "", ""},
       "http://api.example/",
       "http://proxy.example:80"},
      {"https proxy with credentials",
       {"", "https://u:pw@proxy.example", ""},
       "https://api.example/",
       "https://u:pw@proxy.example:443"},
      {"https URL uses only HTTPS_PROXY", {"proxy.example:3128", "", ""}, "https://api.example/", ""},
      {"listed in NO_PROXY", {"proxy.example:3128", "", "api.example"}, "http://api.example/", ""},
      {"explicit port of the target counts",
       {"proxy.example:3128", "", "api.example:80"},
       "http://api.example:80/",
       ""},
      {"unsupported proxy scheme",
       {"ftp://proxy.example", "", ""},
       "http://api.example/",
       "!invalid proxy address \"ftp://proxy.example\": unsupported proxy scheme \"ftp\""},
      {"unreadable proxy hides its password",
       {"http://u:secret@proxy:abc", "", ""},
       "http://api.example/",
       "!invalid proxy address \"http://u:***@proxy:abc\": parse \"http://u:***@proxy:abc\": invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = orvek::http::parseUrl(c.target);
    ASSERT_TRUE(target);
    auto got = proxyFor(c.settings, *target);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message.starts_with(c.want + 1)) << got.error().message;
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// ---- Through a real proxy -------------------------------------------------

const char* const kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                       "https_proxy", "NO_PROXY",   "no_proxy"};

// Clears the proxy variables around each case. The client takes its proxy
// settings from its options; a case sets variables only to show that libcurl
// does not read them behind the options' back.
class ProxyEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  // With the process's own settings, read from the environment, or with
  // settings handed in.
  static orvek::Result<void> send(const std::string& apiUrl) { return orvek::testing::sendTo(apiUrl); }
  static orvek::Result<void> send(const std::string& apiUrl, orvek::http::HttpOptions http) {
    return orvek::testing::sendTo(apiUrl, std::move(http));
  }
  static orvek::http::HttpOptions through(ProxySettings proxies, std::string caFile = {}) {
    orvek::http::HttpOptions http;
    http.proxies = std::move(proxies);
    http.roots.file = std::move(caFile);
    return http;
  }

 private:
  std::map<std::string, std::string> saved_;
};

// tinyproxy in the foreground on a free loopback port, with its own
// configuration and log in a temporary folder; ended by its PID.
class Tinyproxy {
 public:
  Tinyproxy() {
    port_ = orvek::testing::freeLoopbackPort();
    const std::string conf = dir_.file("tinyproxy.conf");
    const std::string out = dir_.file("stdout.txt");
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                        << "MaxClients 20\nAllow 127.0.0.1\nLogLevel Connect\n"
                        << "LogFile \"" << dir_.file("tinyproxy.log") << "\"\n";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
    if (posix_spawnp(&pid_, "tinyproxy", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it accepts connections.
    for (int i = 0; i < 100 && pid_ > 0 && !ready_; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ready_ = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string log() const {
    std::ifstream in(dir_.file("tinyproxy.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  orvek::testing::TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(ProxyEnvironment, PlainHttpGoesThroughHttpProxyUpperCase) {
  const auto host = orvek::testing::loopbackHostName();
  if (!host) GTEST_SKIP() << "the host name does not resolve to a loopback address only";
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  HttpServer server;
  // The upper-case name wins over a lower-case one that leads nowhere, and
  // libcurl does not fall back on the lower-case variable itself.
  const std::string live = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string dead = "http://127.0.0.1:" + std::to_string(orvek::testing::freeLoopbackPort());
  setenv("http_proxy", dead.c_str(), 1);
  const std::map<std::string, std::string> env = {{"HTTP_PROXY", live}, {"http_proxy", dead}};
  const ProxySettings settings = proxySettingsFrom([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });

  auto r = send(server.urlFor(*host), through(settings));
  ASSERT_TRUE(r) << r.error().message;
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/agent/heartbeat");
  EXPECT_NE(reqs[0].header("Via").value_or("").find("tinyproxy"), std::string::npos);
  EXPECT_NE(proxy.log().find("POST " + server.urlFor(*host) + "/agent/heartbeat"), std::string::npos)
      << proxy.log();
}

TEST_F(ProxyEnvironment, HttpsIsTunnelledWithConnect) {
  const auto host = orvek::testing::loopbackHostName();
  if (!host) GTEST_SKIP() << "the host name does not resolve to a loopback address only";
  auto pki = orvek::testing::TestPki::create({*host});
  ASSERT_TRUE(pki) << pki.error().message;
  auto tls = orvek::testing::TlsServerContext::create((*pki)->server());
  ASSERT_TRUE(tls) << tls.error().message;
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  HttpServer server({}, {.tls = *tls});
  const std::string noScheme = "127.0.0.1:" + std::to_string(proxy.port());  // an http proxy

  auto r = send(server.urlFor(*host),
                through({.httpProxy = "", .httpsProxy = noScheme, .noProxy = ""}, (*pki)->caCert()));
  ASSERT_TRUE(r) << r.error().message;
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].serverName, *host);
  EXPECT_FALSE(reqs[0].header("Via"));  // tunnelled, not forwarded
  EXPECT_NE(proxy.log().find("CONNECT " + *host + ":" + std::to_string(server.port())), std::string::npos)
      << proxy.log();
}

// Kept connections through the proxy follow the direct rules: the tunnel of
// an https heartbeat stays open, and carries one TLS connection, whether
// the responses have a small body or none. tinyproxy closes its client connection after
// every forwarded plain request (and opens a new one upstream for each), so
// plain heartbeats cannot keep theirs; they must not fail for it either.
TEST_F(ProxyEnvironment, KeptConnectionsThroughTheProxy) {
  const auto host = orvek::testing::loopbackHostName();
  if (!host) GTEST_SKIP() << "the host name does not resolve to a loopback address only";
  auto pki = orvek::testing::TestPki::create({*host});
  ASSERT_TRUE(pki) << pki.error().message;
  auto tls = orvek::testing::TlsServerContext::create((*pki)->server());
  ASSERT_TRUE(tls) << tls.error().message;
  constexpr size_t kHeartbeats = 4;
  struct Case {
    const char* name;
    bool https;
    std::string body;
    size_t proxyConnections;  // from the agent to the proxy
    size_t connects;          // CONNECT requests
    size_t serverConnections;
  };
  const Case cases[] = {
      {"https tunnel, no body", true, "", 1, 1, 1},
      {"https tunnel, with a body", true, "ok", 1, 1, 1},
      {"plain http, no body", false, "", kHeartbeats, 0, kHeartbeats},
      {"plain http, with a body", false, "ok", kHeartbeats, 0, kHeartbeats},
  };
  auto count = [](const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tinyproxy proxy;
    ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
    HttpServer server(
        [&](const orvek::testing::RecordedRequest&) {
          return orvek::testing::Reply::withStatus(200, c.body);
        },
        {.tls = c.https ? *tls : nullptr});
    const std::string at = "http://127.0.0.1:" + std::to_string(proxy.port());
    orvek::http::ConnectionPool pool(orvek::clock::systemClock());
    auto http = through({.httpProxy = at, .httpsProxy = at, .noProxy = ""}, (*pki)->caCert());
    http.pool = &pool;
    for (size_t i = 0; i < kHeartbeats; ++i) {
      auto r = send(server.urlFor(*host), http);
      ASSERT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(server.requests().size(), kHeartbeats);
    EXPECT_EQ(server.connections(), c.serverConnections);
    const std::string log = proxy.log();
    // One connection more: the readiness check's.
    EXPECT_EQ(count(log, "Connect (file descriptor"), c.proxyConnections + 1) << log;
    EXPECT_EQ(count(log, "): CONNECT "), c.connects) << log;
  }
}

TEST_F(ProxyEnvironment, LoopbackLocalhostAndNoProxyGoDirect) {
  const auto host = orvek::testing::loopbackHostName();
  HttpServer server;
  // A proxy that refuses every connection: any request sent to it fails.
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(orvek::testing::freeLoopbackPort());
  struct Case {
    std::string name;
    std::string url;
    std::string noProxy;
    bool reachesServer;
  };
  std::vector<Case> cases = {
      {"loopback address", server.url(), "", true},
      {"localhost", server.urlFor("localhost"), "", true},
  };
  if (host) {
    cases.push_back({"host name listed in NO_PROXY", server.urlFor(*host), *host, true});
    cases.push_back({"host name not listed", server.urlFor(*host), "", false});
    cases.push_back({"a leading dot covers only sub-domains", server.urlFor(*host), "." + *host, false});
  }
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the environment too: libcurl left to itself would read
    // http_proxy and apply its own reading of no_proxy.
    setenv("http_proxy", deadProxy.c_str(), 1);
    setenv("no_proxy", c.noProxy.c_str(), 1);
    auto r = send(c.url, through({.httpProxy = deadProxy, .httpsProxy = "", .noProxy = c.noProxy}));
    EXPECT_EQ(r.has_value(), c.reachesServer) << (r ? "" : r.error().message);
    if (c.reachesServer) ++expected;
    EXPECT_EQ(server.requests().size(), expected);
  }
}

TEST_F(ProxyEnvironment, EverySpellingOfThisMachineBypassesARealProxy) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  HttpServer server;
  const std::string port = std::to_string(server.port());
  const ProxySettings settings{
      .httpProxy = "http://127.0.0.1:" + std::to_string(proxy.port()), .httpsProxy = "", .noProxy = ""};
  struct Case {
    const char* host;
    bool resolves;  // reaches the server directly; the absolute forms depend on the resolver
  };
  const Case cases[] = {
      {"127.1", true},           {"2130706433", true},  {"0x7f.0.0.1", true},    {"0177.0.0.1", true},
      {"%31%32%37.0.0.1", true}, {"LOCALHOST", true},   {"api.localhost", true}, {"[::ffff:127.0.0.1]", true},
      {"localhost.", false},     {"127.0.0.1.", false},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = send("http://" + std::string(c.host) + ":" + port, through(settings));
    if (c.resolves) {
      EXPECT_TRUE(r) << r.error().message;
      ++expected;
    } else if (r) {
      ++expected;
    }
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), expected);
    if (!reqs.empty()) {
      EXPECT_FALSE(reqs.back().header("Via")) << "came through the proxy";
    }
  }
  // The readiness probe connects once; no request ever reached the proxy.
  EXPECT_EQ(proxy.log().find("Request ("), std::string::npos) << proxy.log();
}

TEST_F(ProxyEnvironment, NoPasswordInAnyErrorText) {
  HttpServer server([](const RecordedRequest&) { return Reply::redirect(307, "http://u:hunter2/x@[::1/y"); });
  const std::string closed = std::to_string(orvek::testing::freeLoopbackPort());
  struct Case {
    std::string name;
    std::string apiUrl;
    std::string proxy;  // HTTP_PROXY
    std::string want;   // the error text, or its start when it ends in "..."
  };
  // Every secret below holds "hunter2"; the error must not.
  const Case cases[] = {
      {"parse: '/' in the URL's password", "http://agent:hun/ter2@127.0.0.1:" + closed, "",
       "parse \"http://agent:***@127.0.0.1:" + closed +
           "/agent/heartbeat\": invalid port \"***\" after host"},
      {"parse: '?' in the URL's password", "http://agent:hun?ter2@127.0.0.1:" + closed, "",
       "parse \"http://agent:***@127.0.0.1:" + closed +
           "/agent/heartbeat\": invalid port \"***\" after host"},
      {"scheme: '#' in the URL's password", "ftp://agent:12#hunter2@127.0.0.1", "",
       "Post \"ftp://agent:***@127.0.0.1/agent/heartbeat\": unsupported protocol scheme \"ftp\""},
      {"no host: '#' in the URL's password", "http://:12#hunter2@", "",
       "Post \"http://:***@/agent/heartbeat\": no host in request URL"},
      {"connection: '#' in the URL's password", "http://127.0.0.1:" + closed + "#hunter2@example.invalid", "",
       "Post \"http://127.0.0.1:***@example.invalid/agent/heartbeat\": ..."},
      {"Location that does not parse", server.url(), "",
       "Post \"" + server.url() +
           "/agent/heartbeat\": failed to parse Location header \"http://u:***@[::1/y\": "
           "invalid port \"***\" after host"},
      {"proxy: '/' in its password", "http://example.invalid", "http://puser:hun/ter2@127.0.0.1:3128",
       "Post \"http://example.invalid/agent/heartbeat\": invalid proxy address "
       "\"http://puser:***@127.0.0.1:3128\": "
       "parse \"http://puser:***@127.0.0.1:3128\": invalid port \"***\" after host"},
      {"proxy without a scheme: '/' in its password", "http://example.invalid",
       "puser:hun/ter2@127.0.0.1:3128",
       "Post \"http://example.invalid/agent/heartbeat\": invalid proxy address \"puser:***@127.0.0.1:3128\": "
       "parse \"http://puser:***@127.0.0.1:3128\": invalid port \"***\" after host"},
      {"proxy without a scheme: '://' in its password", "http://example.invalid",
       "puser:hun://ter2@127.0.0.1:3128",
       "Post \"http://example.invalid/agent/heartbeat\": invalid proxy address "
       "\"puser:***@127.0.0.1:3128\": ..."},
      {"proxy of another scheme", "http://example.invalid", "ftp://puser:hunter2@127.0.0.1",
       "Post \"http://example.invalid/agent/heartbeat\": invalid proxy address "
       "\"ftp://puser:***@127.0.0.1\": "
       "unsupported proxy scheme \"ftp\""},
      {"the HTTP library's own message", "http://example.invalid", "http://puser:hunter2@127.0.0.1:99999",
       "Post \"http://example.invalid/agent/heartbeat\": ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.apiUrl, through({.httpProxy = c.proxy, .httpsProxy = "", .noProxy = ""}));
    ASSERT_FALSE(r);
    const std::string& err = r.error().message;
    EXPECT_EQ(err.find("ter2"), std::string::npos) << err;
    EXPECT_NE(err.find("***"), std::string::npos) << err;
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(err.starts_with(c.want.substr(0, c.want.size() - 3))) << err;
    } else {
      EXPECT_EQ(err, c.want);
    }
  }
}

TEST_F(ProxyEnvironment, EnvironmentIsReadOnceAtTheFirstRequest) {
  const auto host = orvek::testing::loopbackHostName();
  if (!host) GTEST_SKIP() << "the host name does not resolve to a loopback address only";
  // The process reads its settings once, so the case runs in a process of
  // its own that has sent nothing before: a death-test child, re-executed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto firstProcess = [&] {
    HttpServer server;
    const std::string dead = "http://127.0.0.1:" + std::to_string(orvek::testing::freeLoopbackPort());
    setenv("HTTP_PROXY", dead.c_str(), 1);
    const bool first = !send(server.urlFor(*host));
    unsetenv("HTTP_PROXY");
    const bool second = !send(server.urlFor(*host));  // the setting read at the first request holds
    return first && second && server.requests().empty();
  };
  EXPECT_EXIT(_exit(firstProcess() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
