/*
 * Makes throwaway certificates by running the openssl command line, and runs the server side of
 * TLS handshakes with them through libssl. Each openssl run goes through one helper that waits for
 * the child and turns a failure into an error holding the log text. Certificates are built in a
 * fixed order, since the authority's files must exist before anything can be signed by them. On
 * the TLS side, a context accepts a socket and hands back a connection; a per-thread pointer lets
 * the ALPN callback, which runs inside the handshake, write its findings into that connection.
 */
#include "support/tls.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

extern char** environ;

namespace orvek::testing {

namespace {

// The connection whose handshake runs on this thread, for the ALPN callback.
thread_local TlsConnection* tCurrent = nullptr;

// Picks "h2" when the context offers HTTP/2 (a non-null `arg`) and the
// client does, else "http/1.1" when the client offers it.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void* arg) {
  std::string offered;
  const unsigned char* http1 = nullptr;
  const unsigned char* h2 = nullptr;
  // The list is a run of names, each behind one length byte. For h2 and http/1.1 the 12 bytes are
  // 2, "h2", 8, "http/1.1": i goes 0, 3, 12 and the loop ends. A length that would pass the end
  // stops the walk, and the names read before it still count.
  for (unsigned i = 0; i < inLen;) {
    const unsigned len = in[i];
    if (i + 1 + len > inLen) break;
    const std::string proto(reinterpret_cast<const char*>(in + i + 1), len);
    if (!offered.empty()) offered += ',';
    offered += proto;
    // Both pointers mark the length byte, not the name, so that one pointer later yields the
    // length (*chosen) and the text (chosen + 1).
    if (proto == "http/1.1") http1 = in + i;
    if (proto == "h2") h2 = in + i;
    i += 1 + len;
  }
  const unsigned char* chosen = arg != nullptr && h2 != nullptr ? h2 : http1;
  if (tCurrent != nullptr) {
    tCurrent->alpnOffered = offered;
    if (chosen != nullptr)
      tCurrent->alpnChosen = std::string(reinterpret_cast<const char*>(chosen + 1), *chosen);
  }
  // NOACK lets the handshake go on with no protocol agreed; alpnChosen then stays empty.
  if (chosen == nullptr) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen + 1;
  *outLen = *chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Runs a program found on PATH, its output going to `logPath`; returns the
// log's text as the error when it does not exit with status 0.
orvek::Result<void> run(const std::vector<std::string>& args, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The order matters: descriptor 1 must be the log before it is copied onto 2. O_APPEND keeps the
  // output of earlier commands, so a failure's text also shows what ran before it in the same log.
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, hence rc and not errno.
  if (rc != 0) return std::unexpected(orvek::posixError("spawn " + args[0], rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::ifstream log(logPath);
  std::stringstream text;
  text << log.rdbuf();
  // Reads args[1], so callers must pass a program and at least one argument.
  return orvek::fail(args[0] + " " + args[1] + " failed: " + text.str());
}

}  // namespace

orvek::Result<std::unique_ptr<TestPki>> TestPki::create(const std::vector<std::string>& extraDnsNames,
                                                        const std::string& authorityName) {
  // From here on, an early return destroys the object and, with it, the temporary folder and
  // whatever was written there.
  std::unique_ptr<TestPki> pki(new TestPki());
  const std::string d = pki->dir_.path() + "/";
  const std::string log = d + "openssl.log";

  std::string san = "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const std::string& name : extraDnsNames) san += ",DNS:" + name;
  // -nodes leaves the private keys unencrypted, so openssl asks for no passphrase; its input is
  // /dev/null and could not answer.
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                          "-nodes"};
  auto withKey = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ecKey.begin(), ecKey.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  pki->caCert_ = d + "ca.pem";
  if (auto r = run(withKey({"openssl", "req", "-x509"},
                           {"-keyout", d + "ca.key", "-out", pki->caCert_, "-days", "2", "-subj",
                            "/CN=" + authorityName, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign"}),
                   log);
      !r) {
    return std::unexpected(r.error());
  }

  // Two steps: a request with a new key, then a certificate signed with the authority's key. The
  // names and usages come from the .ext file at signing time; the request carries only the
  // subject.
  auto signedBy = [&](const std::string& name, const std::string& sanLine) -> orvek::Result<CertAndKey> {
    CertAndKey ck{d + name + ".pem", d + name + ".key"};
    const std::string ext = d + name + ".ext";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before openssl reads it.
    std::ofstream(ext) << sanLine << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    if (auto r = run(withKey({"openssl", "req"},
                             {"-keyout", ck.key, "-out", d + name + ".csr", "-subj", "/CN=" + name}),
                     log);
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = run({"openssl", "x509", "-req", "-in", d + name + ".csr", "-CA", pki->caCert_, "-CAkey",
                      d + "ca.key", "-CAcreateserial", "-out", ck.cert, "-days", "2", "-extfile", ext},
                     log);
        !r) {
      return std::unexpected(r.error());
    }
    return ck;
  };
  auto server = signedBy("server", san);
  if (!server) return std::unexpected(server.error());
  pki->server_ = *server;
  auto wrong = signedBy("wrong-host", "subjectAltName=DNS:wrong-host.invalid");
  if (!wrong) return std::unexpected(wrong.error());
  pki->wrongHost_ = *wrong;

  // The authority alone in a hashed certificate directory.
  pki->hashedDir_ = d + "hashed";
  if (mkdir(pki->hashedDir_.c_str(), 0700) != 0) return std::unexpected(orvek::posixError("mkdir", errno));
  // The copy must be complete before rehash runs, as rehash reads the certificate to derive the
  // hashed name it links to it.
  std::ofstream(pki->hashedDir_ + "/ca.pem") << std::ifstream(pki->caCert_).rdbuf();
  if (auto r = run({"openssl", "rehash", pki->hashedDir_}, log); !r) return std::unexpected(r.error());

  pki->selfSigned_ = CertAndKey{d + "self.pem", d + "self.key"};
  if (auto r = run(withKey({"openssl", "req", "-x509"},
                           {"-keyout", pki->selfSigned_.key, "-out", pki->selfSigned_.cert, "-days", "2",
                            "-subj", "/CN=127.0.0.1", "-addext", san}),
                   log);
      !r) {
    return std::unexpected(r.error());
  }
  return pki;
}

TlsConnection::~TlsConnection() {
  auto* s = static_cast<SSL*>(ssl_);
  // Sends the close notice without waiting for the peer's. The descriptor must still be open here,
  // so the caller closes it after destroying this object; SSL_free leaves it open.
  SSL_shutdown(s);
  SSL_free(s);
}

ssize_t TlsConnection::read(void* buf, size_t n) {
  auto* s = static_cast<SSL*>(ssl_);
  const int got = SSL_read(s, buf, static_cast<int>(n));
  if (got > 0) return got;
  // Only the peer's TLS close notice counts as the end of the stream; a connection dropped without
  // one gives -1.
  return SSL_get_error(s, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

ssize_t TlsConnection::write(const void* buf, size_t n) {
  const int put = SSL_write(static_cast<SSL*>(ssl_), buf, static_cast<int>(n));
  return put > 0 ? put : -1;
}

bool TlsConnection::pending() const { return SSL_pending(static_cast<SSL*>(ssl_)) > 0; }

orvek::Result<std::shared_ptr<TlsServerContext>> TlsServerContext::create(const CertAndKey& identity,
                                                                          bool http2) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return orvek::fail("SSL_CTX_new failed");
  if (SSL_CTX_use_certificate_chain_file(ctx, identity.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, identity.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return orvek::fail("cannot load " + identity.cert + " and " + identity.key);
  }
  // Only the address is used, as a non-null mark for the callback; being static, it stays valid as
  // long as the context may need it.
  static int offersHttp2;
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, http2 ? &offersHttp2 : nullptr);
  return std::shared_ptr<TlsServerContext>(new TlsServerContext(ctx));
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

orvek::Result<std::unique_ptr<TlsConnection>> TlsServerContext::accept(int fd) const {
  SSL* s = SSL_new(static_cast<SSL_CTX*>(ctx_));
  if (s == nullptr) return orvek::fail("SSL_new failed");
  std::unique_ptr<TlsConnection> conn(new TlsConnection(s));
  SSL_set_fd(s, fd);
  // Set just around SSL_accept, because the callback fires inside it, and cleared so that no
  // pointer to a finished connection stays behind. Being thread-local, it keeps handshakes on
  // other threads apart.
  tCurrent = conn.get();
  const int rc = SSL_accept(s);
  tCurrent = nullptr;
  if (rc != 1)
    return orvek::fail("TLS handshake failed (error " + std::to_string(SSL_get_error(s, rc)) + ")");
  conn->version = SSL_get_version(s);
  // The name is null when the client sent none, and serverName then stays empty.
  if (const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) conn->serverName = name;
  return conn;
}

}  // namespace orvek::testing
