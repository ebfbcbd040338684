// A request is a method, a parsed URL, the body bytes (sent in one piece with
// Content-Length, never chunked) and headers with one value each. The client
// adds Host, Content-Length, "Accept-Encoding: gzip" and, when the URL holds
// user information, Basic credentials in Authorization; it sends no
// User-Agent, Accept or Expect of its own and keeps no cookies.
//
// The client drives redirects itself, with curl's own following switched off:
// curl's rules for methods, Referer, credentials and error texts differ from
// the ones the client promises (redirect.h), and at most ten requests go out
// per call. Each hop is one curl transfer. Its answer stands once the blank
// line that closes the final response's headers is in; the body after it is
// read and dropped, up to 64 KiB and within a tenth of the time limit, only
// so that the connection can be kept, and nothing of it is decoded, kept or
// looked at. One time limit
// covers the whole call: resolving, connecting (through a proxy where one
// applies), TLS, sending and every redirect. It is counted on the clock in
// the options, and a call ends once that clock has passed it (checked at
// least once a second) or once as much real time has gone by, whichever
// comes first.
//
// Nothing but the options (and libcurl's build-time defaults) decides where a
// request goes or whom it trusts: the proxy choice follows proxy.h (https
// through a proxy is tunnelled with CONNECT), and libcurl never reads the
// environment itself. TLS offers HTTP/2 and HTTP/1.1 through ALPN and verifies
// the chain and the host name; plain http is HTTP/1.1. SIGPIPE is held off the
// calling thread for the length of a call, so a peer that closes early cannot
// end the process.
//
// Kept connections live in the connection cache of the transfer handle that
// used them, and the ConnectionPool holds the handles between calls: a call
// takes the most recently used one, and gives it back afterwards with the
// connection curl kept in it (at most one per handle). Whether curl keeps a
// connection follows from how a transfer ends: one that runs to its natural
// end, which is the end of the body that was read and dropped (or of the
// headers, for a response without one), leaves an HTTP/1 connection open; one
// stopped before the body's end (past the bounds, a framing error) closes an
// HTTP/1 connection, while on HTTP/2 it only resets the stream. Proxied requests and CONNECT tunnels
// follow the same rules, and a kept connection serves only a request with the
// same target, proxy and trusted roots. The library is never left to send a
// request again by itself: in a try that starts on a kept connection, it may
// open no other (answer_count.h says how the bytes of an answer are counted).
//
// Error texts name the URL of the request that failed (the last Location for
// too many redirects); text from the server (a Location, the URL of a hop
// after a redirect) is quoted once, cut by shownOutsideText, and passwords are
// hidden in the library's own messages too.
#include "http/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "http/answer_count.h"
#include "http/proxy.h"
#include "http/redirect.h"
#include "http/resend.h"
#include "http/system_roots.h"

namespace orvek::http {

namespace {

constexpr std::string_view kTimeLimitCause = "client time limit exceeded while awaiting headers";
// The most of an answer's body that is read, to keep its connection.
constexpr uint64_t kMaxDrainedBody = 64u << 10;
constexpr std::string_view kNoSystemRootsCause =
    "TLS: no trusted certificates in the system's usual places (set SSL_CERT_FILE or SSL_CERT_DIR)";

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using ascii::equalsIgnoreCase;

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
  for (size_t i = 0; i < out.size(); ++i) out[i] = i == 0 ? ascii::toUpper(out[i]) : ascii::toLower(out[i]);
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
        out += ascii::upperHexDigit(c >> 4);
        out += ascii::upperHexDigit(c);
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

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The transfer handle of one call: with a pool, a pooled one (or a new one)
// that goes back to the pool when the call ends; without, a new one that is
// cleaned up, closing its connections, when the call ends. A pooled handle
// whose kept HTTP/1 connection has input waiting is dropped for a new one:
// bytes that a server sent while the connection was idle (an answer to
// nothing, a 408 before an idle close, the close itself) would otherwise be
// read as the answer to this call's request. On HTTP/2 every byte is a frame
// that the library reads as such (a window update, a ping, new settings, a
// GOAWAY), never an answer to a request it did not send, so input waiting
// there leaves the connection kept.
class Lease {
 public:
  explicit Lease(ConnectionPool* pool) : pool_(pool) {
    if (pool_ != nullptr) {
      handle_ = pool_->take();
      if (handle_ && !handle_.get_deleter().http2 && inputWaiting(static_cast<CURL*>(handle_.get())))
        handle_.reset();
    }
    if (!handle_) handle_.reset(curl_easy_init());
  }
  ~Lease() {
    if (pool_ == nullptr || !handle_) return;
    long version = 0;
    handle_.get_deleter().http2 = curl_easy_getinfo(get(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                                  version == CURL_HTTP_VERSION_2_0;
    pool_->give(std::move(handle_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  [[nodiscard]] CURL* get() const { return static_cast<CURL*>(handle_.get()); }

 private:
  static bool inputWaiting(CURL* h) {
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD)
      return false;
    pollfd p{sock, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  ConnectionPool* pool_;
  TransferHandle handle_;
};

// Why the file of trusted roots cannot be used, as an errno; 0 when it can.
// It is opened without blocking, so that a FIFO, or a file whose opening
// would wait for a writer, answers at once, and only a regular file is taken
// (a FIFO, a device or a directory would leave the TLS library reading it
// without end or for nothing).
int unusableRoots(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  }
  ::close(fd);
  return err;
}

// The reason shown for an unusable roots file.
std::string rootsReason(int err) { return err == EINVAL ? "not a regular file" : std::strerror(err); }

struct TimeLimit;

// What the header callback learns of the response being received.
// And how much of the final response's body has been read and dropped since.
struct ResponseHead {
  bool started = false;  // a byte of an answer has arrived
  int status = 0;
  std::string location;
  std::string retryAfter;
  bool lengthZero = false;           // "Content-Length: 0"
  uint64_t declaredLength = 0;       // Content-Length, held at its largest value
  bool chunked = false;              // a Transfer-Encoding, which frames a body whatever the length says
  bool complete = false;             // the final response's headers have all arrived
  bool inBlock = false;              // between a status line and the blank line that ends its headers
  uint64_t bodyBytes = 0;            // of the final response's body, read and dropped
  const TimeLimit* limit = nullptr;  // the call's, which also bounds the body's reading
  std::chrono::steady_clock::time_point bodyUntil{};  // the body is dropped unread after this
};

// Whether the final response carries no body at all, so that the transfer
// can run to its end without reading one.
bool bodiless(const ResponseHead& head) {
  return head.status == 204 || head.status == 304 || (head.lengthZero && !head.chunked);
}

bool isZero(std::string_view value) {
  return !value.empty() && value.find_first_not_of('0') == std::string_view::npos;
}

// A Content-Length's value, held at the largest count there is (a length
// that is not a number counts as that too: the library refuses it anyway).
uint64_t declaredLength(std::string_view value) {
  uint64_t n = 0;
  if (value.empty()) return UINT64_MAX;
  for (char c : value) {
    if (!ascii::isDigit(c)) return UINT64_MAX;
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// When the reading of a body gives up: a tenth of the call's time limit
// after its final headers, and never past the call's own deadline.
std::chrono::steady_clock::time_point bodyDeadline(const TimeLimit& limit);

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
    head->retryAfter.clear();
    head->lengthZero = false;
    head->declaredLength = 0;
    head->chunked = false;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      size_t i = sp + 1;
      for (; i < line.size() && i < sp + 4 && ascii::isDigit(line[i]); ++i) {
        status = status * 10 + (line[i] - '0');
      }
      head->status = status;
    }
    return n;
  }
  if (line.empty()) {
    head->inBlock = false;
    if (head->status >= 200) {
      // End of the final headers: the answer stands. A response without a
      // body ends by itself, which keeps its connection. A body is read and
      // dropped up to its bounds (kMaxDrainedBody, a tenth of the time
      // limit), so that the connection is kept too; one that declares more
      // than the bound is stopped here, before a byte of it is read, which
      // closes an HTTP/1 connection.
      head->complete = true;
      head->bodyUntil = head->limit != nullptr ? bodyDeadline(*head->limit) : head->bodyUntil.max();
      if (bodiless(*head)) return n;
      if (!head->chunked && head->declaredLength > kMaxDrainedBody) return 0;
      return n;
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = ascii::trimSpacesAndTabs(line.substr(colon + 1));
  if (equalsIgnoreCase(name, "location") && head->location.empty()) {
    head->location = std::string(value);
  } else if (equalsIgnoreCase(name, "content-length")) {
    head->lengthZero = isZero(value);
    head->declaredLength = std::max(head->declaredLength, declaredLength(value));
  } else if (equalsIgnoreCase(name, "retry-after") && head->retryAfter.empty()) {
    head->retryAfter = std::string(value);
  } else if (equalsIgnoreCase(name, "transfer-encoding")) {
    head->chunked = true;
  }
  return n;
}

// Drops the body's bytes; past the bound, stops the transfer (which closes
// an HTTP/1 connection, and resets the stream on HTTP/2).
size_t discardBody(char*, size_t size, size_t count, void* user) {
  auto* head = static_cast<ResponseHead*>(user);
  const size_t n = size * count;
  head->bodyBytes += n;
  return head->bodyBytes > kMaxDrainedBody ? 0 : n;
}

// The gate on new connections during a try that starts on a kept
// connection. Curl sends a request once more by itself, on a new connection,
// when a kept one dies before a whole header line of the answer is in, even
// with part of the answer already read. Refusing every new connection in
// such a try leaves that choice to the client alone (resend.h), made on what
// came back.
struct ConnectGate {
  bool closed = false;   // new connections are refused
  bool refused = false;  // one was
};

curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* gate = static_cast<ConnectGate*>(user);
  if (gate->closed) {
    gate->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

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

// The settings that every hop of a call shares: callbacks, protocols, TLS,
// the kept connection's limits and the trusted roots.
// Returns whether answers on TLS sessions can be counted by their records.
bool setCallOptions(CURL* h, const HttpOptions& options, char* errorBuffer, ResponseHead* head,
                    ConnectGate* gate) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, head);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, head);
  // A body is only dropped: it is never decoded, so a compressed or broken
  // one costs nothing but its bytes, and cannot fail the call.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, gate);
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
  if (options.pool != nullptr) {
    const auto idleSeconds = std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options.pool->idleLimit()).count()));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, idleSeconds);
  }
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  // A lookup that runs past the time limit is left to finish on its own
  // thread (with a threaded resolver), instead of the call waiting for it:
  // otherwise name servers that never answer make a call last as long as
  // the system's resolver keeps trying, a minute and more.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  // Roots named in the options replace the system's, which are found where
  // the host keeps them (system_roots.h), never at a place built into the
  // library; both apply to an https proxy too.
  const TrustedRoots& roots = options.roots;
  const FoundRoots system = roots.file.empty() && roots.dirs.empty() ? systemRoots() : FoundRoots{};
  const std::string& file = system.empty() ? roots.file : system.file;
  const std::string& dirs = system.empty() ? roots.dirs : system.dir;
  curl_easy_setopt(h, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, dirs.empty() ? nullptr : dirs.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file.empty() ? nullptr : file.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dirs.empty() ? nullptr : dirs.c_str());
  return enableTlsAnswerCount(h);
}

// The headers of one hop: the request's own, then the client's. An empty
// value ("Expect:") keeps curl from adding a header of its own.
Slist hopHeaders(const HttpRequest& req, const Hop& hop) {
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
  return headers;
}

// Where a hop goes and what it carries: URL, proxy, method and body.
void setHopRequest(CURL* h, const HttpRequest& req, const Hop& hop, const std::string& target,
                   const std::string& proxy) {
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  // The choice is made by the caller. An empty proxy keeps curl from reading
  // the proxy variables, and an empty exemption list keeps it from applying
  // its own reading of NO_PROXY on top of ours.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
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
}

// The time limit of one call, counted on the caller's clock. Each transfer
// gets what is left of it as curl's own limit, in real time, and the
// progress callback ends the transfer once the clock has passed the deadline,
// so that a clock that runs ahead of real time (a test's) is obeyed too. The
// same callback ends the reading of a body at its own deadline.
struct TimeLimit {
  clock::Clock& clock;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::nanoseconds bodyTime;  // a tenth of the call's limit

  [[nodiscard]] bool passed() const { return clock.steadyNow() >= deadline; }

  // Sets what is left on the handle for its next transfer; false when
  // nothing is left.
  bool arm(CURL* h) const {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.steadyNow());
    if (remaining.count() <= 0) return false;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
    return true;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* head = static_cast<const ResponseHead*>(user);
    const TimeLimit& self = *head->limit;
    if (self.passed()) return 1;
    return head->complete && self.clock.steadyNow() >= head->bodyUntil ? 1 : 0;
  }
  // `head` points back at this limit.
  static void watch(CURL* h, const ResponseHead* head) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, head);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
};

std::chrono::steady_clock::time_point bodyDeadline(const TimeLimit& limit) {
  return std::min(limit.deadline, limit.clock.steadyNow() + limit.bodyTime);
}

// The send-failure texts of one call: "Post \"URL\": cause".
struct Failure {
  std::string op;
  [[nodiscard]] std::string text(std::string_view urlText, std::string_view cause) const {
    std::string out = op + " \"";
    out += urlText;
    out += "\": ";
    out += cause;
    return out;
  }
  std::unexpected<Error> operator()(std::string_view urlText, std::string_view cause,
                                    ErrorCode code = ErrorCode::kOther) const {
    return fail(text(urlText, cause), code);
  }
};

// What one try met, for the resend rule: whether it went out on a kept
// connection, how it failed (a new connection refused by the gate is curl
// finding the kept one dead), and what came back of an answer: the
// library's own count of header and body bytes, and below it the count of
// `answer`.
Attempt attemptOf(CURL* h, CURLcode rc, const ResponseHead& head, const ConnectGate& gate,
                  const AnswerCount& answer, bool resent) {
  long headerBytes = 0;
  curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &headerBytes);
  curl_off_t bodyBytes = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes);
  Attempt a;
  a.keptConnection = answer.onKeptConnection();
  a.resentBefore = resent;
  a.connectionDied = !head.complete && (gate.refused || diedInUse(rc));
  const std::optional<uint64_t> below = answer.received();
  // A count the kernel could not give is taken as an answer.
  a.answerBytes = static_cast<uint64_t>(std::max<long>(headerBytes, 0)) +
                  static_cast<uint64_t>(std::max<curl_off_t>(bodyBytes, 0)) + (head.started ? 1 : 0) +
                  below.value_or(1);
  a.finalStatus = head.complete ? head.status : 0;
  return a;
}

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

Result<HttpRequest> HttpRequest::make(std::string method, std::string_view url, std::string body) {
  auto parsed = parseUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  return HttpRequest(std::move(method), std::move(*parsed), std::move(body));
}

std::string requestProblem(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https")
    return "unsupported protocol scheme \"" + url.scheme + "\"";
  if (url.host.empty()) return "no host in request URL";
  return {};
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

namespace {

// One call of send(): the handle it holds, its time limit, and what the hop
// under way has met. A call runs hop after hop; each hop is routed (is its
// URL one to send, through which proxy, and can it be verified), exchanged
// (sent, and sent again where the resend rule says so), and then its answer
// ends the call or names the next hop.
class Call {
 public:
  Call(const HttpRequest& req, const HttpOptions& options)
      : req_(req),
        options_(options),
        limit_{*options.clock, options.clock->steadyNow() + options.timeout,
               std::chrono::duration_cast<std::chrono::nanoseconds>(options.timeout) / 10},
        failure_{operationWord(req.method())},
        lease_(options.pool) {}

  Result<HttpResponse> run();

 private:
  using Failed = std::unexpected<Error>;

  [[nodiscard]] Result<std::string> route(const Hop& hop, std::string_view shown) const;
  [[nodiscard]] std::optional<Failed> rootsProblem(std::string_view shown) const;
  [[nodiscard]] Result<CURLcode> exchange(const Hop& hop, const std::string& proxy, std::string_view shown);
  [[nodiscard]] Result<CURLcode> again(CURLcode rc, std::optional<AnswerCount>& count,
                                       std::string_view shown);
  [[nodiscard]] Failed transferFailure(CURLcode rc, std::string_view shown) const;
  [[nodiscard]] std::optional<Result<HttpResponse>> answer(Hop& hop, int sent, std::string_view shown) const;
  CURLcode perform();
  [[nodiscard]] Failed timedOut(std::string_view shown) const {
    return failure_(shown, kTimeLimitCause, ErrorCode::kTimedOut);
  }

  const HttpRequest& req_;
  const HttpOptions& options_;
  const TimeLimit limit_;
  const Failure failure_;
  bool tlsRecordsCounted_ = false;
  bool resent_ = false;  // the resend rule allows one resend per call
  // Declared ahead of the lease, so that they outlive its handle, which
  // points at them until it is cleaned up or reset.
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  ResponseHead head_;
  ConnectGate gate_;
  Lease lease_;
};

Result<HttpResponse> Call::run() {
  CURL* h = lease_.get();
  if (h == nullptr) return failure_(req_.url().redacted(), "cannot create a transfer handle");
  tlsRecordsCounted_ = setCallOptions(h, options_, errorBuffer_, &head_, &gate_);
  TimeLimit::watch(h, &head_);
  Hop hop{req_.method(), req_.url(), true, {}};
  for (int sent = 0;;) {
    // The first URL is the caller's; every later one came from a server.
    const std::string shown = sent == 0 ? hop.url.redacted() : shownOutsideText(hop.url.redacted());
    auto proxy = route(hop, shown);
    if (!proxy) return std::unexpected(proxy.error());
    auto rc = exchange(hop, *proxy, shown);
    if (!rc) return std::unexpected(rc.error());
    ++sent;
    // Once the final headers are all in, the response stands, whether the
    // transfer then ended by itself (a body read to its end, or none) or was
    // stopped past the body's bounds, cut off or mis-framed; anything before
    // that point is a failure.
    if (!head_.complete) return transferFailure(*rc, shown);
    if (auto result = answer(hop, sent, shown)) return std::move(*result);
  }
}

// The proxy of a hop whose URL can be sent and whose server can be verified.
Result<std::string> Call::route(const Hop& hop, std::string_view shown) const {
  if (std::string problem = requestProblem(hop.url); !problem.empty()) return failure_(shown, problem);
  auto proxy = proxyFor(options_.proxies, hop.url);
  if (!proxy) return failure_(shown, proxy.error().message);
  const bool tls = hop.url.scheme == "https" || proxy->starts_with("https:");
  if (tls) {
    if (auto problem = rootsProblem(shown)) return std::move(*problem);
  }
  return proxy;
}

// Trusted roots that cannot be read would leave nothing to verify against;
// the call says so plainly rather than with the TLS library's words for it.
std::optional<Call::Failed> Call::rootsProblem(std::string_view shown) const {
  const TrustedRoots& roots = options_.roots;
  if (roots.file.empty() && roots.dirs.empty() && systemRoots().empty()) {
    return failure_(shown, kNoSystemRootsCause);
  }
  if (roots.file.empty()) return std::nullopt;
  const int err = unusableRoots(roots.file);
  if (err == 0) return std::nullopt;
  const std::string cause =
      "TLS: cannot read the trusted certificates \"" + roots.file + "\": " + rootsReason(err);
  return std::unexpected(Error::fromErrno(failure_.text(shown, cause), err));
}

// Sends one hop and returns how its transfer ended; fails only when the
// time limit has passed before a try.
Result<CURLcode> Call::exchange(const Hop& hop, const std::string& proxy, std::string_view shown) {
  CURL* h = lease_.get();
  const std::string target = transferUrl(hop.url);
  setHopRequest(h, req_, hop, target, proxy);
  const Slist headers = hopHeaders(req_, hop);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (!limit_.arm(h)) return timedOut(shown);
  // Where the answer travels in TLS records of its own, they are counted;
  // otherwise every byte the connection received.
  const bool tlsToTarget = hop.url.scheme == "https" && !proxy.starts_with("https:");
  std::optional<AnswerCount> count;
  count.emplace(h,
                tlsToTarget && tlsRecordsCounted_ ? AnswerCount::Layer::kTls : AnswerCount::Layer::kSocket);
  // The agent decides a resend itself only where it can count what came
  // back; where the kernel cannot tell, the library's own resend stays, as
  // it would without the agent's rule.
  gate_.closed = count->counting();
  const CURLcode rc = perform();
  gate_.closed = false;
  return again(rc, count, shown);
}

// The hop's second try, where the first one calls for it; otherwise how the
// first one ended.
Result<CURLcode> Call::again(CURLcode rc, std::optional<AnswerCount>& count, std::string_view shown) {
  CURL* h = lease_.get();
  if (gate_.refused && count->sentAny() == false) {
    // Nothing went out on the kept connection: curl found it dead before
    // sending, or it does not serve this hop. The request has not been
    // sent yet, so it goes out now, on a new connection.
    count.reset();
    if (!limit_.arm(h)) return timedOut(shown);
    return perform();
  }
  if (!shouldResend(attemptOf(h, rc, head_, gate_, *count, resent_))) return rc;
  // The request went out on a kept connection that turned out dead before
  // a byte of the answer came back (the server closed it while it was
  // idle, or just as the request arrived), or that the server had timed
  // out. It is sent once more, on a fresh connection, within what is left
  // of the time limit.
  count.reset();
  resent_ = true;
  if (!limit_.arm(h)) return timedOut(shown);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  rc = perform();
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
  return rc;
}

// A transfer that ended before the final headers were all in.
Call::Failed Call::transferFailure(CURLcode rc, std::string_view shown) const {
  if (rc == CURLE_ABORTED_BY_CALLBACK) return timedOut(shown);
  std::string cause =
      errorBuffer_[0] != '\0' ? std::string(errorBuffer_) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_OK) cause = "connection closed before the response headers were complete";
  // The library's messages may quote the proxy URL it was given, with its
  // password.
  cause = redactUrlsInText(cause);
  if (rc != CURLE_OPERATION_TIMEDOUT) return failure_(shown, cause);
  cause += " (" + std::string(kTimeLimitCause) + ")";
  return failure_(shown, cause, ErrorCode::kTimedOut);
}

// What the final headers of the `sent`-th hop make of the call: its result,
// or none when `hop` now holds the next hop to follow.
std::optional<Result<HttpResponse>> Call::answer(Hop& hop, int sent, std::string_view shown) const {
  NextHop next = nextHop(hop, head_.status, head_.location);
  switch (next.kind) {
    case NextHop::Kind::kFinal:
      return HttpResponse{head_.status, head_.retryAfter};
    case NextHop::Kind::kBadLocation:
      return failure_(shown, next.cause);
    case NextHop::Kind::kRefused:
    case NextHop::Kind::kFollow:
      break;
  }
  if (sent >= kMaxRequests) return failure_(shownOutsideText(head_.location), tooManyRedirectsCause());
  if (next.kind == NextHop::Kind::kRefused) return failure_(shown, next.cause);
  hop = std::move(next.hop);
  return std::nullopt;
}

CURLcode Call::perform() {
  errorBuffer_[0] = '\0';
  head_ = ResponseHead{};
  head_.limit = &limit_;
  gate_.refused = false;
  return curl_easy_perform(lease_.get());
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
  // Before a transfer handle is made: the resolver reads its files then.
  if (auto unfit = checkResolverFiles(options_.resolverFiles); !unfit) {
    return Failure{operationWord(req.method())}(req.url().redacted(), unfit.error().message);
  }
  globalInit();
  SigpipeGuard sigpipeGuard;
  Call call(req, options_);
  return call.run();
}

}  // namespace orvek::http
