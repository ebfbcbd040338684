// The client drives redirects itself, with curl's own following switched off:
// curl's rules for methods, Referer, credentials and error texts differ from
// the ones the agent promises. Each hop is one curl transfer that ends at the
// blank line closing the final response's headers, so no body is ever read.
#include "report/http_client.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>

#include "platform/ascii.h"
#include "report/proxy.h"

namespace orvek::report {

namespace {

using std::chrono::steady_clock;

constexpr std::string_view kTimeLimitCause = "client time limit exceeded while awaiting headers";

// The certificate directory libcurl was built with, when it was built with one.
const char* systemCAPath() {
  static const char* path = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->capath != nullptr && info->capath[0] != '\0' ? info->capath : nullptr;
  }();
  return path;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using platform::ascii::equalsIgnoreCase;

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// "POST" becomes "Post", the word that opens every send-failure text.
std::string operationWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = i == 0 ? platform::ascii::toUpper(out[i]) : platform::ascii::toLower(out[i]);
  return out;
}

// The URL as curl receives it: no user information, no fragment, and the
// bytes that cannot stand in a request line written as percent escapes.
std::string transferUrl(const Url& u) {
  auto escaped = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (c <= 0x20 || c >= 0x7f) {
        out += '%';
        out += platform::ascii::upperHexDigit(c >> 4);
        out += platform::ascii::upperHexDigit(c);
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  };
  std::string out = u.scheme + "://" + u.hostPort();
  out += u.path.empty() ? "/" : escaped(u.path);
  if (u.hasQuery) out += "?" + escaped(u.query);
  return out;
}

// Holds SIGPIPE off the calling thread while a call runs. A SIGPIPE raised
// meanwhile by a write to a closed connection stays pending on the thread and
// is taken away before the mask is restored, so it never reaches a handler.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool wasPending_ = false;
};

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the header callback learns of the response being received.
struct ResponseHead {
  int status = 0;
  std::string location;
  bool complete = false;  // the final response's headers have all arrived
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* head = static_cast<ResponseHead*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx response came before, or this is the first.
    head->status = 0;
    head->location.clear();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      size_t i = sp + 1;
      for (; i < line.size() && i < sp + 4 && platform::ascii::isDigit(line[i]); ++i) {
        status = status * 10 + (line[i] - '0');
      }
      head->status = status;
    }
    return n;
  }
  if (line.empty()) {
    if (head->status >= 200) {
      // End of the final headers: stop here, before any body is read.
      head->complete = true;
      return 0;
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), "location") &&
      head->location.empty()) {
    head->location = std::string(platform::ascii::trimSpacesAndTabs(line.substr(colon + 1)));
  }
  return n;
}

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request of a call: the first, or one made from a redirect.
struct Hop {
  std::string method;
  Url url;
  bool withBody = true;
  std::string referer;  // empty: none
};

}  // namespace

HttpOptions environmentHttpOptions(std::chrono::milliseconds timeout) {
  HttpOptions options;
  options.timeout = timeout;
  options.proxies = environmentProxySettings();
  return options;
}

platform::Result<HttpRequest> HttpRequest::make(std::string method, std::string_view url, std::string body) {
  auto parsed = parseUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  return HttpRequest(std::move(method), std::move(*parsed), std::move(body));
}

void HttpRequest::setHeader(std::string_view name, std::string value) {
  for (HttpHeader& h : headers_) {
    if (equalsIgnoreCase(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers_.push_back(HttpHeader{std::string(name), std::move(value)});
}

platform::Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
  globalInit();
  SigpipeGuard sigpipeGuard;
  const auto deadline = steady_clock::now() + options_.timeout;
  const std::string op = operationWord(req.method());
  auto failure = [&](std::string_view urlText, std::string_view cause,
                     platform::ErrorCode code = platform::ErrorCode::kOther) {
    std::string text = op + " \"";
    text += urlText;
    text += "\": ";
    text += cause;
    return platform::fail(std::move(text), code);
  };

  CurlHandle curl(curl_easy_init());
  if (!curl) return failure(req.url().redacted(), "cannot create a transfer handle");
  CURL* h = curl.get();
  char errorBuffer[CURL_ERROR_SIZE];
  ResponseHead head;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's trusted roots are looked up in its hashed certificate
  // directory, which loads only the authorities a chain needs, rather than
  // in the bundle file, which would parse every root on every heartbeat (a
  // few milliseconds and over a megabyte of heap each time). Where the
  // library was built without a directory the bundle stays in use. Roots
  // named in the options replace the system's.
  const TrustedRoots& roots = options_.roots;
  if (!roots.file.empty() || !roots.dirs.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, roots.file.empty() ? nullptr : roots.file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, roots.dirs.empty() ? nullptr : roots.dirs.c_str());
  } else if (systemCAPath() != nullptr) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, systemCAPath());
  }

  const ProxySettings& proxies = options_.proxies;
  Hop hop{req.method(), req.url(), true, {}};
  for (int sent = 0;;) {
    const std::string shown = hop.url.redacted();
    if (hop.url.scheme != "http" && hop.url.scheme != "https") {
      return failure(shown, "unsupported protocol scheme \"" + hop.url.scheme + "\"");
    }
    if (hop.url.host.empty()) return failure(shown, "no host in request URL");
    auto proxy = proxyFor(proxies, hop.url);
    if (!proxy) return failure(shown, proxy.error().message);
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (remaining.count() <= 0) return failure(shown, kTimeLimitCause, platform::ErrorCode::kTimedOut);

    const std::string target = transferUrl(hop.url);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    // The choice is made above. An empty proxy keeps curl from reading the
    // proxy variables, and an empty exemption list keeps it from applying its
    // own reading of NO_PROXY on top of ours.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    if (hop.withBody) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body().data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body().size()));
      if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (hop.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    // Built afresh for each hop; an empty value ("Expect:") keeps curl from
    // adding a header of its own.
    Slist headers;
    auto add = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown != nullptr) {
        (void)headers.release();
        headers.reset(grown);
      }
    };
    for (const HttpHeader& header : req.headers()) add(header.name + ": " + header.value);
    add("Accept-Encoding: gzip");
    if (hop.url.hasUserinfo) {
      const std::string user = percentDecode(hop.url.username);
      const std::string pass = percentDecode(hop.url.password);
      add("Authorization: Basic " + base64(user + ":" + pass));
    }
    if (!hop.referer.empty()) add("Referer: " + hop.referer);
    add("Expect:");
    add("Accept:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    errorBuffer[0] = '\0';
    head = ResponseHead{};
    const CURLcode rc = curl_easy_perform(h);
    ++sent;
    // The header callback ends a good transfer with a write error at the end
    // of the final headers; anything else after that point is a failure.
    if (!head.complete || (rc != CURLE_OK && rc != CURLE_WRITE_ERROR)) {
      std::string cause =
          errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(rc));
      if (rc == CURLE_OK) cause = "connection closed before the response headers were complete";
      // The library's messages may quote the proxy URL it was given, with
      // its password.
      cause = redactUrlsInText(cause);
      if (rc != CURLE_OPERATION_TIMEDOUT) return failure(shown, cause);
      cause += " (" + std::string(kTimeLimitCause) + ")";
      return failure(shown, cause, platform::ErrorCode::kTimedOut);
    }

    if (!isRedirect(head.status) || head.location.empty()) return HttpResponse{head.status};
    auto ref = parseUrl(head.location);
    if (!ref) {
      return failure(shown, "failed to parse Location header \"" + redactUrlText(head.location) +
                                "\": " + ref.error().message);
    }
    if (sent >= kMaxRequests) return failure(redactUrlText(head.location), "stopped after 10 redirects");

    Hop next;
    next.url = resolveReference(hop.url, *ref);
    if (head.status == 307 || head.status == 308) {
      // These repeat the body, and with it the token: never in the clear
      // after it was sent encrypted.
      if (hop.url.scheme == "https" && next.url.scheme == "http") {
        return failure(shown, "refused " + std::to_string(head.status) + " redirect from https to http \"" +
                                  next.url.redacted() + "\": the body would be sent unencrypted");
      }
      next.method = hop.method;
      next.withBody = hop.withBody;
    } else {
      next.method = (hop.method == "GET" || hop.method == "HEAD") ? hop.method : "GET";
      next.withBody = false;
    }
    if (!(hop.url.scheme == "https" && next.url.scheme == "http")) {
      next.referer = hop.url.toString(/*withUserinfo=*/false, /*withFragment=*/false);
    }
    hop = std::move(next);
  }
}

}  // namespace orvek::report
