// TLS for the loopback test servers, and certificates made at test time.
//
// TestPki runs the openssl command in a fresh temporary folder (removed with
// the object) to make a certificate authority and three server certificates:
// `server`, signed by the authority, for 127.0.0.1, ::1, localhost and the
// extra names given; `selfSigned`, for the same names but signed by itself;
// and `wrongHost`, signed by the authority for "wrong-host.invalid" only.
// `hashedDir` is a hashed certificate directory (as `openssl rehash` makes
// them) that holds the authority alone. Authorities that are to be trusted
// together need names of their own, as a TLS library finds an issuer by name.
//
// TlsServerContext holds one certificate and key and runs the server side of
// handshakes. It selects "http/1.1" when the client offers it through ALPN
// (or "h2", when the context was made to offer HTTP/2 and the client offers
// it too) and records what the client offered, the protocol version and the server
// name sent. OpenSSL's libssl is loaded at run time (it is already in the
// process through libcurl), so the support library needs no link option.
// A context may serve several connection threads at once; a TlsConnection
// belongs to one thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/subprocess.h"

namespace orvek::testing {

struct CertAndKey {
  std::string cert;  // PEM file path
  std::string key;   // PEM file path
};

class TestPki {
 public:
  [[nodiscard]] static orvek::Result<std::unique_ptr<TestPki>> create(
      const std::vector<std::string>& extraDnsNames = {},
      const std::string& authorityName = "orvek test authority");
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_.path(); }
  const std::string& caCert() const { return caCert_; }  // PEM of the authority
  const std::string& hashedDir() const { return hashedDir_; }
  const CertAndKey& server() const { return server_; }
  const CertAndKey& selfSigned() const { return selfSigned_; }
  const CertAndKey& wrongHost() const { return wrongHost_; }

 private:
  TestPki() = default;
  TempDir dir_;
  std::string caCert_;
  std::string hashedDir_;
  CertAndKey server_, selfSigned_, wrongHost_;
};

// One accepted TLS connection over a socket the caller owns (and closes).
class TlsConnection {
 public:
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // As read(2) and write(2): a count, 0 at the end of the stream, -1 on error.
  ssize_t read(void* buf, size_t n);
  ssize_t write(const void* buf, size_t n);
  // Whether decrypted bytes wait inside TLS (the socket may look idle).
  [[nodiscard]] bool pending() const;

  std::string version;      // "TLSv1.3"
  std::string alpnOffered;  // the client's protocols, comma-separated ("h2,http/1.1")
  std::string alpnChosen;   // "http/1.1", "h2", or empty
  std::string serverName;   // the SNI name, or empty

 private:
  friend class TlsServerContext;
  explicit TlsConnection(void* ssl) : ssl_(ssl) {}
  void* ssl_;
};

class TlsServerContext {
 public:
  [[nodiscard]] static orvek::Result<std::shared_ptr<TlsServerContext>> create(const CertAndKey& identity,
                                                                               bool http2 = false);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // The server side of a handshake on `fd` (blocking); fails with a reason.
  [[nodiscard]] orvek::Result<std::unique_ptr<TlsConnection>> accept(int fd) const;

 private:
  explicit TlsServerContext(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

}  // namespace orvek::testing
