// The HTTP client under the heartbeat, over libcurl.
//
// A request is a method, a parsed URL, the body bytes (sent in one piece with
// Content-Length, never chunked) and headers with one value each. The client
// adds Host, Content-Length, "Accept-Encoding: gzip" and, when the URL holds
// user information, Basic credentials in Authorization; it sends no
// User-Agent, Accept or Expect of its own and keeps no cookies.
//
// send() waits only for the final response's status and headers, and never
// reads a body. One time limit covers the whole call: resolving, connecting
// (through a proxy where one applies), TLS, sending and every redirect.
// Redirects are followed by the client itself: 301, 302 and 303 as a GET
// without body, 307 and 308 as the same request with the same body, each hop
// with the first request's headers and a Referer naming the previous URL
// without user information (none from https to http); at most ten requests
// per call. A 307 or 308 from https to http fails the call instead, since it
// would send the body in the clear. A redirect without Location is a final
// response. Credentials go with a hop only when its own URL holds user
// information: a relative Location keeps the current URL's, an absolute one
// needs its own.
//
// A client takes its settings as values (HttpOptions): the time limit, the
// proxy settings (the choice follows proxy.h; https through a proxy is
// tunnelled with CONNECT) and the trusted roots. The agent's are the
// process's defaults, environmentHttpOptions, read from the environment once;
// tests hand in their own. Nothing but those options (and libcurl's
// build-time defaults) decides where a request goes or whom it trusts:
// libcurl never reads the environment itself.
//
// TLS is 1.2 or later, always verified (chain and host name) against the
// trusted roots, offering HTTP/2 and HTTP/1.1 through ALPN; plain http is
// HTTP/1.1. SIGPIPE is held off the calling thread for the length of a call,
// so a peer that closes early cannot end the process.
//
// Connections are kept between calls, in the ConnectionPool handed in
// (connection_pool.h), where the rules allow it; without a pool every
// request has a connection of its own, closed after it. An HTTP/1 connection stays open only when the
// final response had no body (204, 304 or "Content-Length: 0") and the
// server did not close it; after a response with a body it is closed, since
// the body is never read. An HTTP/2 connection stays open either way: a
// response's stream is reset when its body is not wanted. Proxied requests
// and CONNECT tunnels follow the same rules, and a kept connection serves
// only a request with the same target, proxy and trusted roots. A request
// that fails on a kept connection before a byte of the answer came back, or
// that the server answers there with 408, is sent once more on a fresh
// connection, within the same time limit (resend.h); a request of which any
// byte of an answer came back never is (answer_count.h says how the bytes
// are counted). The library is never left to send a request again by
// itself: in a try that starts on a kept connection, it may open no other. A
// connection idle for the pool's idle limit is closed. Redirects, credentials and
// the proxy choice are the same whether a connection is new or kept.
//
// Errors: "Post \"URL\": cause" (the method word capitalised) naming the URL
// of the request that failed, the last Location for too many redirects, and
// every password as "***", in the library's own messages too; text from the
// server (a Location, the URL of a hop after a redirect) is quoted once, cut
// by shownOutsideText. A call that runs out of its time limit fails with code
// kTimedOut. The time limit is counted on the clock in the options, and a
// call ends once that clock has passed it (checked at least once a second)
// or once as much real time has gone by, whichever comes first. A client object is
// used from one thread; separate objects may be used from several.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"
#include "http/connection_pool.h"
#include "http/proxy.h"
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
  int status = 0;  // of the final response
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
