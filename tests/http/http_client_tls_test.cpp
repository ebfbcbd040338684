/*
 * Sends heartbeats over TLS to loopback servers and checks which certificates are accepted, what
 * crosses a redirect from https to http, and whether roots found in a system's directories work in
 * a handshake; a last table covers reading the roots' settings through a lookup function. The
 * handshake tests share one test authority, made once for the suite and held in static pointers.
 * Each wraps an identity in a server context, starts a server on it, sends, then compares the
 * client's result with what the server recorded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "http/post_helpers.h"
#include "http/system_roots.h"
#include "support/http_server.h"
#include "support/subprocess.h"
#include "support/tls.h"

namespace {

using orvek::testing::CertAndKey;
using orvek::testing::HttpServer;
using orvek::testing::RecordedRequest;
using orvek::testing::Reply;
using orvek::testing::Subprocess;
using orvek::testing::TempDir;
using orvek::testing::TestPki;
using orvek::testing::TlsServerContext;

// One POST, directly (no proxy), trusting the authority in `caFile` or,
// when it is empty, the system's roots.
orvek::Result<void> send(const std::string& apiUrl, const std::string& caFile) {
  orvek::http::HttpOptions http;
  http.roots.file = caFile;
  return orvek::testing::sendTo(apiUrl, std::move(http));
}

class Tls : public ::testing::Test {
 protected:
  // A failure to make the authority is kept as text instead of asserted, so that SetUp can report
  // it in each test. After this exactly one of the two pointers is set.
  static void SetUpTestSuite() {
    auto made = TestPki::create();
    if (made) {
      // The raw pointer takes over ownership; TearDownTestSuite deletes it.
      pki_ = std::move(*made).release();
    } else {
      pkiError_ = new std::string(made.error().message);
    }
  }
  // Only one of the pointers was set, and deleting the null one does nothing.
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
    delete pkiError_;
    pkiError_ = nullptr;
  }
  // The message is evaluated only when the assertion fails, which is when pkiError_ is set, so the
  // dereference never meets null. A fatal failure here also keeps the test body from running.
  void SetUp() override { ASSERT_NE(pki_, nullptr) << *pkiError_; }

  // Uses EXPECT because ASSERT cannot return from a function with a value; on failure the caller
  // gets null and the test is already marked failed.
  static std::shared_ptr<const TlsServerContext> context(const CertAndKey& identity) {
    auto ctx = TlsServerContext::create(identity);
    EXPECT_TRUE(ctx) << ctx.error().message;
    return ctx ? *ctx : nullptr;
  }

  static TestPki* pki_;
  static std::string* pkiError_;
};

TestPki* Tls::pki_ = nullptr;
std::string* Tls::pkiError_ = nullptr;

TEST_F(Tls, CertificateIsVerified) {
  struct Case {
    const char* name;
    const CertAndKey& identity;
    // When false, send gets an empty path and falls back to the system's roots, which do not hold
    // an authority made for this run.
    bool trustTestAuthority;
    bool ok;
  };
  const Case cases[] = {
      {"signed by a trusted authority", pki_->server(), true, true},
      {"self-signed", pki_->selfSigned(), true, false},
      {"authority not among the trusted roots", pki_->server(), false, false},
      {"issued for another host name", pki_->wrongHost(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server({}, {.tls = context(c.identity)});
    auto r = send(server.url(), c.trustTestAuthority ? pki_->caCert() : "");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      const auto reqs = server.requests();
      ASSERT_EQ(reqs.size(), 1u);
      const RecordedRequest& req = reqs[0];
      EXPECT_TRUE(req.tlsVersion == "TLSv1.2" || req.tlsVersion == "TLSv1.3") << req.tlsVersion;
      // The list is the client's own offer, in its order of preference, whatever the server then
      // picks.
      EXPECT_EQ(req.alpnOffered, "h2,http/1.1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with("Post \"" + server.url() + "/agent/heartbeat\": "))
          << r.error().message;
      // Requests are counted, not connections: the client has to connect to see the certificate at
      // all, and must stop before writing the request.
      EXPECT_TRUE(server.requests().empty()) << "nothing is sent over an unverified connection";
    }
  }
}

// The rule is tested as a table (NextHop in redirect_test.cpp); this
// shows it on the wire from https to http: a 302 is followed without Referer,
// a 307, which would repeat the body in the clear, reaches nothing.
TEST_F(Tls, FromHttpsToHttpNoRefererAndNoBody) {
  const auto identity = context(pki_->server());
  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    // Declared before the redirecting server, whose handler refers to it, so it is destroyed after
    // that server.
    HttpServer target;
    HttpServer first([&](const RecordedRequest&) { return Reply::redirect(status, target.url() + "/next"); },
                     {.tls = identity});
    auto r = send(first.url(), pki_->caCert());
    EXPECT_EQ(first.requests().size(), 1u);
    if (status == 302) {
      ASSERT_TRUE(r) << r.error().message;
      const auto reqs = target.requests();
      ASSERT_EQ(reqs.size(), 1u);
      // After a 302 the POST becomes a GET, so no body is left to repeat.
      EXPECT_EQ(reqs[0].method, "GET");
      EXPECT_FALSE(reqs[0].header("Referer"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "Post \"" + first.url() +
                                       "/agent/heartbeat\": refused 307 redirect from https to http \"" +
                                       target.url() + "/next\": the body would be sent unencrypted");
      EXPECT_EQ(target.connections(), 0u) << "nothing, not even a connection, reaches the http server";
    }
  }
}

// An operator's private authority, rehashed into RHEL's /etc/pki/tls/certs
// (which /etc/ssl/certs links to), beside the public bundle there: the
// roots found trust both authorities in real handshakes, and nothing else.
TEST_F(Tls, PrivateCaRehashedBesideThePublicBundleHidesNeither) {
  auto publicPki = TestPki::create({}, "public test authority");
  ASSERT_TRUE(publicPki) << publicPki.error().message;
  auto otherPki = TestPki::create({}, "another public test authority");
  ASSERT_TRUE(otherPki) << otherPki.error().message;
  std::string hashedName;
  // The entry ending in ".0" is named after a hash of the certificate's subject; a lookup in a
  // directory of roots goes by that name, so the link made below must carry it.
  for (const auto& entry : std::filesystem::directory_iterator(pki_->hashedDir())) {
    if (entry.path().extension() == ".0") hashedName = entry.path().filename();
  }
  ASSERT_FALSE(hashedName.empty());

  TempDir root;
  const std::string certs = root.path() + "/etc/pki/tls/certs";
  std::filesystem::create_directories(certs);
  std::filesystem::create_directories(root.path() + "/etc/ssl");
  // The relative target is resolved from the link's own directory, etc/ssl, and so stays inside
  // the temporary root; an absolute one would lead to the machine's real /etc.
  std::filesystem::create_symlink("../pki/tls/certs", root.path() + "/etc/ssl/certs");
  // A public bundle holds more roots than the private directory.
  std::ofstream(certs + "/ca-bundle.crt")
      << std::ifstream((*publicPki)->caCert()).rdbuf() << std::ifstream((*otherPki)->caCert()).rdbuf();
  std::filesystem::copy_file(pki_->caCert(), certs + "/private-ca.pem");
  std::filesystem::create_symlink("private-ca.pem", certs + "/" + hashedName);

  const auto found = orvek::http::findSystemRoots(orvek::http::kSystemRootsCandidates, root.path());
  EXPECT_EQ(found.file, certs + "/ca-bundle.crt");
  // The directory is reported by the path through the link, not by the one it resolves to.
  EXPECT_EQ(found.dir, root.path() + "/etc/ssl/certs");

  struct Case {
    const char* name;
    const CertAndKey& identity;
    bool ok;
  };
  const Case cases[] = {
      {"a server of the public authority", (*publicPki)->server(), true},
      {"a server of the private authority", pki_->server(), true},
      {"a self-signed server", pki_->selfSigned(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server({}, {.tls = context(c.identity)});
    orvek::http::HttpOptions http;
    // Both are needed: the bundle holds only the public authorities, and the private one is
    // reached only through the directory.
    http.roots = {found.file, found.dir};
    const auto r = orvek::testing::sendTo(server.url(), std::move(http));
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().message;
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      EXPECT_FALSE(r);
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST(TrustedRootsFrom, EmptyValuesCountAsUnset) {
  struct Case {
    const char* name;
    const char* file;  // null: unset
    const char* dirs;
    orvek::http::TrustedRoots want;
  };
  // Null and "" must both come out as an empty field, while "/a:/b" is handed on whole, not split
  // at the colon.
  const Case cases[] = {
      {"neither", nullptr, nullptr, {"", ""}},
      {"both", "/etc/pki/ca.pem", "/a:/b", {"/etc/pki/ca.pem", "/a:/b"}},
      {"empty values", "", "", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for the environment, so the test neither reads nor changes the process's own
    // variables. Comparing as string_view compares the text, not the pointers.
    const auto got = orvek::http::trustedRootsFrom([&](const char* name) -> const char* {
      return std::string_view(name) == "SSL_CERT_FILE"  ? c.file
             : std::string_view(name) == "SSL_CERT_DIR" ? c.dirs
                                                        : nullptr;
    });
    EXPECT_EQ(got.file, c.want.file);
    EXPECT_EQ(got.dirs, c.want.dirs);
  }
}

}  // namespace
