// The HTTP client, over libcurl: one request, its redirects followed, up to
// the final response's status, within one time limit for the whole call. TLS
// is 1.2 or later and always verified against the trusted roots; connections
// are kept in the ConnectionPool handed in, and a request that failed on a
// kept one before any byte of an answer came back is sent once more
// (resend.h); a call fails at once while a resolver file is unfit. The
// answer's body is read and dropped, never kept, up to 64 KiB and within a
// tenth of the time limit, so that its connection is kept; past either bound
// the connection closes, and the status decides all the same. Errors:
// "Post \"URL\": cause", every password shown as "***"; a call past its time
// limit fails with kTimedOut. Only the HttpOptions decide the proxy and the
// roots. A client is used from one thread; separate clients from several.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"
#include "http/connection_pool.h"
#include "http/proxy.h"
#include "http/resolver_config.h"
#include "http/url.h"

namespace orvek::http {

struct HttpHeader {
  std::string name;
  std::string value;
};

class HttpRequest {
 public:
  // Fails with "parse \"URL\": reason" when `url` does not parse.
  [[nodiscard]] static Result<HttpRequest> make(std::string method, std::string_view url, std::string body);

  // Sets `name` to exactly `value`, replacing an earlier value (names are
  // compared without regard to case).
  void setHeader(std::string_view name, std::string value);

  [[nodiscard]] const std::string& method() const { return method_; }
  [[nodiscard]] const Url& url() const { return url_; }
  [[nodiscard]] const std::string& body() const { return body_; }
  [[nodiscard]] const std::vector<HttpHeader>& headers() const { return headers_; }

 private:
  HttpRequest(std::string method, Url url, std::string body)
      : method_(std::move(method)), url_(std::move(url)), body_(std::move(body)) {}

  std::string method_;
  Url url_;
  std::string body_;
  std::vector<HttpHeader> headers_;
};

struct HttpResponse {
  int status = 0;          // of the final response
  std::string retryAfter;  // its Retry-After header as sent, empty when none
};

// The authorities that a server's certificate must chain to. With both
// empty, the system's roots, found in the usual places of the common
// distributions (system_roots.h); where none is there, an https request
// fails with "TLS: no trusted certificates in the system's usual places
// (...)". Otherwise exactly what is named here: the file, the directories,
// or both.
struct TrustedRoots {
  std::string file;  // a PEM bundle
  std::string dirs;  // hashed certificate directories, separated by colons
};

struct HttpOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // for the whole call
  ProxySettings proxies;
  TrustedRoots roots;
  ConnectionPool* pool = nullptr;               // null: a new connection for every request, closed after it
  clock::Clock* clock = &clock::systemClock();  // counts the time limit
  // Checked before every call (resolver_config.h).
  std::span<const ResolverFile> resolverFiles = kResolverFiles;
};

// SSL_CERT_FILE and SSL_CERT_DIR through `lookup` (getenv's contract); an
// empty value counts as unset.
[[nodiscard]] TrustedRoots trustedRootsFrom(const std::function<const char*(const char*)>& lookup);

// The process's settings with the time limit `timeout`: the proxy variables
// (environmentProxySettings) and the trusted roots from SSL_CERT_FILE and
// SSL_CERT_DIR, each read once per process, at the first call. No pool.
[[nodiscard]] HttpOptions environmentHttpOptions(std::chrono::milliseconds timeout);

// Why no request to `url` can be sent, by the rule that send() applies to
// every hop before anything goes out: "unsupported protocol scheme \"S\""
// for a scheme other than http and https (empty quotes when there is none),
// or "no host in request URL"; empty when it can be sent.
[[nodiscard]] std::string requestProblem(const Url& url);

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options) : options_(std::move(options)) {}

  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& req);

 private:
  HttpOptions options_;
};

}  // namespace orvek::http
