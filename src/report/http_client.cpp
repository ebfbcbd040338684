// The client drives redirects itself, with curl's own following switched off:
// curl's rules for methods, Referer, credentials and error texts differ from
// the ones the agent promises. Each hop is one curl transfer that ends at the
// blank line closing the final response's headers, so no body is ever read.
//
// Kept connections live in the connection cache of the transfer handle that
// used them. The pool below holds the handles between calls: a call takes the
// most recently used one, and gives it back afterwards with the connection
// curl kept in it (at most one per handle). Whether curl keeps a connection
// follows from how a transfer ends: one that runs to its natural end, which
// for a response without a body is the end of its headers, leaves an HTTP/1
// connection open; one stopped by the header callback before a body closes
// an HTTP/1 connection, while on HTTP/2 it only resets the stream.
#include "report/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

// The process's idle transfer handles, with the connections they keep. A
// handle that has been idle for its idle limit is cleaned up by a thread of
// the pool's own (started with the first handle given back, every signal
// blocked), which closes its connection. Never destroyed, so that it can be
// used until the process ends.
class HandlePool {
 public:
  static HandlePool& instance() {
    static HandlePool* pool = new HandlePool;
    return *pool;
  }

  // The most recently given back handle, or null when none waits.
  CurlHandle take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    CurlHandle h = std::move(idle_.back().handle);
    idle_.pop_back();
    return h;
  }

  // Takes `h` back with the connection it kept. Its options are reset to
  // curl's defaults first (connections, TLS sessions and the DNS cache stay),
  // so that it points at nothing of the call that used it: the reaper may
  // clean it up on another thread, where curl must not touch the process's
  // signal handlers either.
  void give(CurlHandle h, std::chrono::milliseconds idleLimit) {
    curl_easy_reset(h.get());
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    CurlHandle dropped;  // cleaned up, closing its connection, once the lock is let go
    {
      std::lock_guard lock(mutex_);
      // Without the thread that closes idle connections nothing is kept:
      // the handle is cleaned up here, and a later call tries again.
      if (!reaperStarted_ && !startReaper()) {
        dropped = std::move(h);
      } else {
        if (idle_.size() >= kMaxIdleHandles) {
          dropped = std::move(idle_.front().handle);
          idle_.erase(idle_.begin());
        }
        idle_.push_back(Idle{std::move(h), steady_clock::now() + idleLimit});
      }
    }
    wake_.notify_one();
  }

 private:
  static constexpr size_t kMaxIdleHandles = 4;

  struct Idle {
    CurlHandle handle;
    steady_clock::time_point expires;
  };

  HandlePool() = default;

  // Called with the mutex held. False when no thread can be started (a
  // limit on the service's tasks, say); nothing is thrown, since this runs
  // as a call's handle is given back, on the way out of the call.
  bool startReaper() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
      std::thread([this] { reap(); }).detach();
    } catch (const std::system_error&) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    reaperStarted_ = started;
    return started;
  }

  void reap() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (idle_.empty()) {
        wake_.wait(lock);
        continue;
      }
      steady_clock::time_point soonest = idle_.front().expires;
      for (const Idle& i : idle_) soonest = std::min(soonest, i.expires);
      if (steady_clock::now() < soonest) {
        wake_.wait_until(lock, soonest);
        continue;
      }
      std::vector<CurlHandle> expired;
      const auto now = steady_clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->expires <= now) {
          expired.push_back(std::move(it->handle));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      lock.unlock();
      expired.clear();  // closes their connections
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Idle> idle_;  // oldest first
  bool reaperStarted_ = false;
};

// The transfer handle of one call: with reuse, a pooled one (or a new one)
// that goes back to the pool when the call ends; without, a new one that is
// cleaned up, closing its connections, when the call ends.
class Lease {
 public:
  explicit Lease(const HttpOptions& options)
      : reuse_(options.reuseConnections), idleLimit_(options.idleTimeout) {
    if (reuse_) handle_ = HandlePool::instance().take();
    if (!handle_) handle_.reset(curl_easy_init());
  }
  ~Lease() {
    if (reuse_ && handle_) HandlePool::instance().give(std::move(handle_), idleLimit_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  [[nodiscard]] CURL* get() const { return handle_.get(); }

 private:
  bool reuse_;
  std::chrono::milliseconds idleLimit_;
  CurlHandle handle_;
};

// Whether the file of trusted roots can be opened for reading; the errno
// when it cannot.
int unreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// What the header callback learns of the response being received.
struct ResponseHead {
  bool started = false;  // a byte of an answer has arrived
  int status = 0;
  std::string location;
  bool lengthZero = false;  // "Content-Length: 0"
  bool chunked = false;     // a Transfer-Encoding, which frames a body whatever the length says
  bool complete = false;    // the final response's headers have all arrived
  bool inBlock = false;     // between a status line and the blank line that ends its headers
};

// Whether the final response carries no body at all, so that the transfer
// can run to its end without reading one.
bool bodiless(const ResponseHead& head) {
  return head.status == 204 || head.status == 304 || (head.lengthZero && !head.chunked);
}

bool isZero(std::string_view value) {
  return !value.empty() && value.find_first_not_of('0') == std::string_view::npos;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* head = static_cast<ResponseHead*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  head->started = true;
  if (!head->inBlock && line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx response came before, or this is
    // the first. Inside a header block a line that starts so is a header.
    head->inBlock = true;
    head->status = 0;
    head->location.clear();
    head->lengthZero = false;
    head->chunked = false;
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
    head->inBlock = false;
    if (head->status >= 200) {
      // End of the final headers. A response without a body is left to end
      // by itself, which keeps its connection; any other is stopped here,
      // before a byte of its body is read.
      head->complete = true;
      return bodiless(*head) ? n : 0;
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = platform::ascii::trimSpacesAndTabs(line.substr(colon + 1));
  if (equalsIgnoreCase(name, "location") && head->location.empty()) {
    head->location = std::string(value);
  } else if (equalsIgnoreCase(name, "content-length")) {
    head->lengthZero = isZero(value);
  } else if (equalsIgnoreCase(name, "transfer-encoding")) {
    head->chunked = true;
  }
  return n;
}

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Failures that come after a connection was there to send on. With no new
// connection made for the transfer (curl counts only those it completed),
// the connection was a kept one.
bool diedInUse(CURLcode rc) {
  switch (rc) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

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

TrustedRoots trustedRootsFrom(const std::function<const char*(const char*)>& lookup) {
  TrustedRoots roots;
  if (const char* v = lookup("SSL_CERT_FILE")) roots.file = v;
  if (const char* v = lookup("SSL_CERT_DIR")) roots.dirs = v;
  return roots;
}

TrustedRoots environmentTrustedRoots() {
  static const TrustedRoots roots = trustedRootsFrom([](const char* name) { return std::getenv(name); });
  return roots;
}

HttpOptions environmentHttpOptions(std::chrono::milliseconds timeout) {
  HttpOptions options;
  options.timeout = timeout;
  options.proxies = environmentProxySettings();
  options.roots = environmentTrustedRoots();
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

  // Declared ahead of the handle, so that they outlive it: the handle points
  // at them until it is cleaned up or reset.
  char errorBuffer[CURL_ERROR_SIZE];
  ResponseHead head;
  Lease lease(options_);
  CURL* h = lease.get();
  if (h == nullptr) return failure(req.url().redacted(), "cannot create a transfer handle");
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
  // One kept connection per handle, never reused once idle for the idle
  // limit (the pool drops the whole handle then), and names resolved afresh
  // for every new connection.
  const auto idleSeconds = std::max<long>(
      1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options_.idleTimeout).count()));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, idleSeconds);
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  // The system's trusted roots are looked up in its hashed certificate
  // directory, which loads only the authorities a chain needs, rather than
  // in the bundle file, which would parse every root on every heartbeat (a
  // few milliseconds and over a megabyte of heap each time). Where the
  // library was built without a directory the bundle stays in use. Roots
  // named in the options replace the system's, for an https proxy too.
  const TrustedRoots& roots = options_.roots;
  const bool ownRoots = !roots.file.empty() || !roots.dirs.empty();
  if (ownRoots) {
    const char* file = roots.file.empty() ? nullptr : roots.file.c_str();
    const char* dirs = roots.dirs.empty() ? nullptr : roots.dirs.c_str();
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
    curl_easy_setopt(h, CURLOPT_CAPATH, dirs);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dirs);
  } else if (systemCAPath() != nullptr) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, systemCAPath());
  }

  // Sets what is left of the time limit on the handle for its next
  // transfer; false when nothing is left.
  auto armTimeLimit = [&] {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (remaining.count() <= 0) return false;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
    return true;
  };
  auto perform = [&] {
    errorBuffer[0] = '\0';
    head = ResponseHead{};
    return curl_easy_perform(h);
  };

  const ProxySettings& proxies = options_.proxies;
  Hop hop{req.method(), req.url(), true, {}};
  bool resent = false;
  for (int sent = 0;;) {
    const std::string shown = hop.url.redacted();
    if (hop.url.scheme != "http" && hop.url.scheme != "https") {
      return failure(shown, "unsupported protocol scheme \"" + hop.url.scheme + "\"");
    }
    if (hop.url.host.empty()) return failure(shown, "no host in request URL");
    auto proxy = proxyFor(proxies, hop.url);
    if (!proxy) return failure(shown, proxy.error().message);
    // A bundle that cannot be read would leave nothing to verify against;
    // say so plainly rather than with the TLS library's words for it.
    const bool tls = hop.url.scheme == "https" || proxy->starts_with("https:");
    if (tls && !roots.file.empty()) {
      if (const int err = unreadable(roots.file)) {
        return failure(
            shown, "TLS: cannot read the trusted certificates \"" + roots.file + "\": " + std::strerror(err),
            platform::errorCodeOf(err));
      }
    }
    if (!armTimeLimit()) return failure(shown, kTimeLimitCause, platform::ErrorCode::kTimedOut);

    const std::string target = transferUrl(hop.url);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    // The choice is made above. An empty proxy keeps curl from reading the
    // proxy variables, and an empty exemption list keeps it from applying its
    // own reading of NO_PROXY on top of ours.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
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

    CURLcode rc = perform();
    long newConnections = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &newConnections);
    if (!resent && !head.started && newConnections == 0 && diedInUse(rc)) {
      // The request went out on a kept connection that turned out dead
      // before a byte of the answer came back (the server closed it while
      // it was idle, or just as the request arrived). Send it once more, on
      // a fresh connection, within what is left of the time limit.
      resent = true;
      if (!armTimeLimit()) return failure(shown, kTimeLimitCause, platform::ErrorCode::kTimedOut);
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      rc = perform();
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
    }
    ++sent;
    // Once the final headers are all in, the response stands, whether the
    // transfer then ended by itself (no body) or was stopped by the header
    // callback with a write error; anything before that point is a failure.
    if (!head.complete) {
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
