/*
 * Serves scripted HTTP/1.1 and HTTP/2 replies to the client under test and records the requests it
 * gets. The listener's callback runs serve() for each connection, which does the TLS handshake if
 * one is configured and passes the connection to serveHttp2() when ALPN chose h2. Both loops
 * collect bytes in a buffer, cut a request from its front, record it under the mutex, ask the
 * handler for a reply and write it. Options make the server close, cut or interject at chosen
 * points. Returning from either loop ends the connection, and the callback then closes the
 * descriptor.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/ascii.h"

namespace orvek::testing {

namespace {

// Plain sends pass MSG_NOSIGNAL, but writes through TlsConnection take no such flag here, so the
// signal is ignored for the whole process before any server exists.
const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

using orvek::ascii::equalsIgnoreCase;

// A header value less the spaces and tabs around it and any carriage return
// at its end.
std::string_view trimHeaderValue(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    // Any other status still gets a phrase, so the status line keeps its three parts.
    default:
      return "Status";
  }
}

}  // namespace

// One connection, plain or TLS, read in slices so that a stopping server
// is noticed within a twentieth of a second.
class HttpServer::Connection {
 public:
  // Borrows the descriptor and the stop flag; both must outlive the object, and it closes neither.
  Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  std::unique_ptr<TlsConnection> tls;

  // Appends what arrives to `buf`; false at the end of the stream, on an
  // error, when the server stops, or when `until` (if set) passes first.
  bool readMore(std::string& buf, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    while (!stopping_.load()) {
      // Bytes the TLS layer has already taken from the socket no longer make it readable, so
      // poll() could wait for nothing while data is at hand.
      if (!(tls && tls->pending())) {
        // Checked only between slices of 50 ms, so a limit of 20 ms may be noticed at about 50 ms.
        if (until && std::chrono::steady_clock::now() >= *until) return false;
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
      }
      char chunk[16384];
      const ssize_t n = tls ? tls->read(chunk, sizeof chunk) : recv(fd_, chunk, sizeof chunk, 0);
      // errno is consulted for plain sockets only; a TLS read that yields nothing ends the stream.
      if (n < 0 && errno == EINTR && !tls) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  // One call may take only part of the data, so the sent front is dropped and the rest tried
  // again.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n =
          tls ? tls->write(data.data(), data.size()) : send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR && !tls) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

namespace {

using Connection = HttpServer::Connection;

// Reads until `buf` holds `n` bytes.
bool readAtLeast(Connection& c, std::string& buf, size_t n) {
  // Returns at once when earlier reads have already brought enough. It may leave more than n
  // bytes, which belong to whatever follows.
  while (buf.size() < n) {
    if (!c.readMore(buf)) return false;
  }
  return true;
}

// Reads a line ending in CRLF from the front of `buf`, taking it away.
bool takeLine(Connection& c, std::string& buf, std::string& line) {
  size_t end;
  while ((end = buf.find("\r\n")) == std::string::npos) {
    if (!c.readMore(buf)) return false;
  }
  line = buf.substr(0, end);
  buf.erase(0, end + 2);
  return true;
}

bool readChunkedBody(Connection& c, std::string& buf, std::string& body) {
  std::string line;
  while (true) {
    if (!takeLine(c, buf, line)) return false;
    // Parsing stops at the first character that is not a hex digit, so a chunk extension is
    // ignored: "1a;x=1" gives 26. A line without digits gives 0 and ends the body.
    const size_t size = std::strtoul(line.c_str(), nullptr, 16);
    if (size == 0) break;
    // The two extra bytes are the CRLF after the chunk's data; they are waited for and erased, but
    // not added to the body.
    if (!readAtLeast(c, buf, size + 2)) return false;
    body.append(buf, 0, size);
    buf.erase(0, size + 2);
  }
  do {  // trailer lines up to the blank one
    if (!takeLine(c, buf, line)) return false;
  } while (!line.empty());
  return true;
}

}  // namespace

// Names match without regard to case, and the first of several equal names wins; headerCount()
// shows whether there were more.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

size_t RecordedRequest::headerCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& h : headers) count += equalsIgnoreCase(h.first, name) ? 1 : 0;
  return count;
}

Reply Reply::withStatus(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// On HTTP/1.1 the server then reads and drops input until the client leaves or the server stops;
// on HTTP/2 only that one stream stays unanswered.
Reply Reply::never() {
  Reply r;
  r.silence = true;
  return r;
}

HttpServer::HttpServer(Handler handler) : HttpServer(std::move(handler), Options{}) {}

HttpServer::HttpServer(Handler handler, Options options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      listener_("HttpServer", options_.host, [this](int fd, size_t) {
        // serve() does not close the descriptor itself. Its Connection, with any TLS session, is
        // gone before the close below, which is also where a linger setting made in serve() takes
        // effect.
        serve(fd);
        close(fd);
        // Counted after the close, so a connection seen as ended has released its descriptor.
        ended_.fetch_add(1);
      }) {
  (void)kSigpipeIgnored;
}

// Stopped before any member is destroyed, because connection threads use the handler, the options
// and the request list.
HttpServer::~HttpServer() { listener_.stop(); }

std::string HttpServer::url() const {
  // A colon marks an IPv6 address, which a URL needs in brackets: "::1" becomes "[::1]", so that
  // its colons are not taken for the port's.
  const bool v6 = options_.host.find(':') != std::string::npos;
  return urlFor(v6 ? "[" + options_.host + "]" : options_.host);
}

// Lets a test reach the same port under another name, such as the one loopbackHostName() returns.
std::string HttpServer::urlFor(std::string_view hostName) const {
  std::string out = options_.tls ? "https://" : "http://";
  out += hostName;
  out += ":" + std::to_string(port());
  return out;
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::serve(int fd) {
  Connection conn(fd, listener_.stopping());
  if (options_.tls) {
    // A client that stalls the handshake must not hold the thread forever.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto tls = options_.tls->accept(fd);
    if (!tls) {
      handshakeFailures_.fetch_add(1);
      return;
    }
    // A zero timeval removes the limit, so the handshake's five seconds do not cut off a slow
    // request later.
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    conn.tls = std::move(*tls);
  }
  // The template for every request on this connection: each one starts as a copy and so carries
  // the handshake's facts.
  RecordedRequest tlsInfo;
  if (conn.tls) {
    tlsInfo.tlsVersion = conn.tls->version;
    tlsInfo.alpnOffered = conn.tls->alpnOffered;
    tlsInfo.serverName = conn.tls->serverName;
    if (conn.tls->alpnChosen == "h2") return serveHttp2(conn, tlsInfo);
  }

  std::string buf;
  // Counts replies written on this connection, not requests read; the request limit and the idle
  // answer both depend on it.
  size_t answered = 0;
  bool idleAnswerSent = false;
  while (!listener_.stopping().load()) {
    // Renewed on each pass, so the idle time starts again after every reply.
    std::optional<std::chrono::steady_clock::time_point> idleUntil;
    if (options_.idleClose.count() > 0) idleUntil = std::chrono::steady_clock::now() + options_.idleClose;
    // Sent at most once per connection, only after a reply and only when no further request has
    // begun to arrive.
    if (!options_.idleAnswer.empty() && answered > 0 && !idleAnswerSent && buf.empty()) {
      // Nothing comes within 20 ms: the connection is idle.
      if (!conn.readMore(buf, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)) &&
          buf.empty()) {
        // readMore() also returns false when the server stops, which must not pass for idleness.
        if (listener_.stopping().load()) return;
        idleAnswerSent = true;
        const bool written = conn.writeAll(options_.idleAnswer);
        idleAnswers_.fetch_add(1);
        if (!written || options_.closeAfterIdleAnswer) return;
      }
    }
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      // The idle limit applies only while nothing of the next head has arrived; after its first
      // byte the wait lasts until more comes, the client leaves or the server stops.
      if (!conn.readMore(buf, buf.empty() ? idleUntil : std::nullopt)) return;
    }
    // With a limit of 2, the third request gets here with answered at 2. Without cutAnswer the
    // connection ends and that request is not recorded; with it, the request is read and recorded
    // first and then gets cutAnswer in place of a reply.
    const bool pastLimit = options_.requestsPerConnection > 0 && answered == options_.requestsPerConnection;
    if (pastLimit && !options_.cutAnswer) {
      if (options_.refuseWith408) {
        (void)conn.writeAll("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      }
      return;
    }
    RecordedRequest req = tlsInfo;
    const std::string_view head(buf.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    // The target lies between the first and the last space, so it may contain spaces itself. A
    // line with fewer than two spaces ends the connection.
    const size_t sp1 = requestLine.find(' ');
    const size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return;
    req.method = std::string(requestLine.substr(0, sp1));
    req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(requestLine.substr(sp2 + 1));
    // lineEnd is the end of the previous line. The head excludes its final CRLF, so the last line
    // runs to the end of the view and leaves npos, which ends the loop.
    while (lineEnd != std::string_view::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string_view line =
          head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trimHeaderValue(line.substr(colon + 1))));
    }
    // Erased only now, because head and requestLine are views into buf; req holds copies.
    buf.erase(0, headEnd + 4);

    if (options_.closeWithoutReading) {
      record(req);
      linger reset{1, 0};  // close with a reset, the body left unread
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      return;
    }

    // Chunked framing takes precedence over a Content-Length. With neither header the request has
    // no body, and what follows in buf is the next request.
    const auto te = req.header("Transfer-Encoding");
    if (te && equalsIgnoreCase(*te, "chunked")) {
      if (!readChunkedBody(conn, buf, req.body)) return;
    } else if (const auto cl = req.header("Content-Length")) {
      const size_t n = std::strtoul(cl->c_str(), nullptr, 10);
      if (!readAtLeast(conn, buf, n)) return;
      req.body = buf.substr(0, n);
      buf.erase(0, n);
    }
    // Recorded before the reply is written, so a client that has its answer can already find its
    // request in requests().
    record(req);
    if (pastLimit) {
      (void)conn.writeAll(*options_.cutAnswer);
      return;
    }

    // A server without a handler answers with a default Reply.
    const Reply reply = handler_ ? handler_(req) : Reply{};
    if (reply.silence) {
      std::string ignored;
      while (conn.readMore(ignored)) ignored.clear();
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    // A handler that sets its own framing header keeps it unchanged; the server adds a
    // Content-Length only when there is none.
    bool hasLength = false;
    bool closes = false;
    for (const auto& [name, value] : reply.headers) {
      out += name + ": " + value + "\r\n";
      // A Transfer-Encoding frames the body itself.
      hasLength = hasLength || equalsIgnoreCase(name, "Content-Length") ||
                  equalsIgnoreCase(name, "Transfer-Encoding");
      closes = closes || (equalsIgnoreCase(name, "Connection") && equalsIgnoreCase(value, "close"));
    }
    // These statuses have no body by definition. Bytes sent after the blank line would be taken
    // for the start of the next response.
    const bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
    if (!hasLength && !bodiless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n";
    if (!bodiless) out += reply.body;
    if (!conn.writeAll(out)) return;
    ++answered;
    const auto connection = req.header("Connection");
    // Either side can ask for the close: the client in its request or the handler in its reply.
    if (closes || (connection && equalsIgnoreCase(*connection, "close"))) return;
  }
}

// Connection threads share the list, so its order is the order in which they took the lock.
void HttpServer::record(const RecordedRequest& req) {
  std::lock_guard lock(mutex_);
  requests_.push_back(req);
}

// HTTP/2 as far as a test needs it: the connection preface, SETTINGS and
// PING answered, request streams collected from HEADERS, CONTINUATION and
// DATA frames up to END_STREAM, and each answered with a HEADERS frame (and
// a DATA frame for a body). Header blocks are not decoded: the response's
// are written with literal fields only, so no compression state is needed.
namespace {

enum : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
};
// Values 0x1 appear twice because a flag's meaning depends on the frame type: END_STREAM on
// HEADERS and DATA, ACK on SETTINGS and PING.
enum : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20 };

// Builds the nine-byte header, big-endian, and the payload. A payload of 300 bytes gives the
// length bytes 00 01 2c. Nothing is split, so the payload must fit the 24-bit length.
std::string h2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  const size_t n = payload.size();
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
  out += payload;
  return out;
}

// An HPACK integer with an `prefix`-bit prefix, the first byte's other bits
// taken from `high`.
void hpackInteger(std::string& out, int prefix, uint8_t high, size_t value) {
  // A value below max fits in the first byte. Otherwise that byte is filled with ones and the rest
  // follows in groups of seven bits, lowest first: 300 with a 7-bit prefix leaves 173 and gives 7f
  // ad 01.
  const size_t max = (1u << prefix) - 1;
  if (value < max) {
    out += static_cast<char>(high | value);
    return;
  }
  out += static_cast<char>(high | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void hpackString(std::string& out, std::string_view s) {
  // The high bit stays 0, which marks the bytes as plain rather than Huffman-coded.
  hpackInteger(out, 7, 0, s.size());
  out += s;
}

// ":status" (static table entry 8) and the reply's headers, as literal
// fields without indexing.
std::string h2HeaderBlock(const Reply& reply, bool withLength) {
  std::string out;
  hpackInteger(out, 4, 0, 8);
  hpackString(out, std::to_string(reply.status));
  bool hasLength = false;
  for (const auto& [name, value] : reply.headers) {
    if (equalsIgnoreCase(name, "Connection")) continue;  // not an HTTP/2 field
    hasLength = hasLength || equalsIgnoreCase(name, "Content-Length");
    // A zero byte starts a literal field whose name is spelled out instead of taken from a table.
    out += '\0';
    // HTTP/2 requires field names in lower case.
    hpackString(out, orvek::ascii::toLower(name));
    hpackString(out, value);
  }
  if (withLength && !hasLength) {
    out += '\0';
    hpackString(out, "content-length");
    hpackString(out, std::to_string(reply.body.size()));
  }
  return out;
}

// A frame's payload without its padding and, for HEADERS, its priority
// fields; nullopt when the lengths do not add up.
std::optional<std::string_view> h2Content(uint8_t type, uint8_t flags, std::string_view payload) {
  // The pad length is the first byte and the padding itself is at the end. Ten bytes starting with
  // a pad length of 3 leave 10 - 1 - 3 = 6 bytes of content.
  size_t pad = 0;
  if (flags & kPadded) {
    if (payload.empty()) return std::nullopt;
    pad = static_cast<uint8_t>(payload[0]);
    payload.remove_prefix(1);
  }
  if (type == kHeaders && (flags & kPriority)) {
    if (payload.size() < 5) return std::nullopt;
    payload.remove_prefix(5);
  }
  if (pad > payload.size()) return std::nullopt;
  payload.remove_suffix(pad);
  return payload;
}

}  // namespace

// Handles one frame per pass. Requests build up in `open`, keyed by stream, so streams may
// interleave, but replies are written one after another on this thread.
void HttpServer::serveHttp2(Connection& conn, const RecordedRequest& tlsInfo) {
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string buf;
  if (!readAtLeast(conn, buf, kPreface.size()) || !buf.starts_with(kPreface)) return;
  buf.erase(0, kPreface.size());
  // An empty SETTINGS frame, which keeps the defaults; the protocol wants SETTINGS as the server's
  // first frame.
  if (!conn.writeAll(h2Frame(kSettings, 0, 0, {}))) return;

  std::map<uint32_t, RecordedRequest> open;  // streams whose request is still arriving
  size_t answered = 0;
  bool idleAnswerSent = false;
  while (!listener_.stopping().load()) {
    // Unlike on HTTP/1.1, a stream whose request is still arriving also keeps the connection from
    // counting as idle.
    if (!options_.idleAnswer.empty() && answered > 0 && !idleAnswerSent && buf.empty() && open.empty()) {
      // Nothing comes within 20 ms: the connection is idle.
      if (!conn.readMore(buf, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)) &&
          buf.empty()) {
        if (listener_.stopping().load()) return;
        idleAnswerSent = true;
        const bool written = conn.writeAll(options_.idleAnswer);
        idleAnswers_.fetch_add(1);
        if (!written || options_.closeAfterIdleAnswer) return;
      }
    }
    if (!readAtLeast(conn, buf, 9)) return;
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(buf[i]); };
    const size_t length = (size_t{byte(0)} << 16) | (size_t{byte(1)} << 8) | byte(2);
    const uint8_t type = byte(3);
    const uint8_t flags = byte(4);
    // The top bit is reserved and must be ignored, hence the mask.
    const uint32_t stream =
        ((uint32_t{byte(5)} << 24) | (uint32_t{byte(6)} << 16) | (uint32_t{byte(7)} << 8) | byte(8)) &
        0x7fffffff;
    if (!readAtLeast(conn, buf, 9 + length)) return;
    const std::string payload = buf.substr(9, length);
    buf.erase(0, 9 + length);

    bool ended = false;
    switch (type) {
      case kSettings:
        // An acknowledgement is not acknowledged in turn, or the two sides would answer each other
        // without end.
        if (!(flags & kAck) && !conn.writeAll(h2Frame(kSettings, kAck, 0, {}))) return;
        break;
      case kPing:
        if (!(flags & kAck) && !conn.writeAll(h2Frame(kPing, kAck, 0, payload))) return;
        break;
      case kGoAway:
        return;
      case kRstStream:
        // Later frames for this stream then find no entry and cause no reply.
        open.erase(stream);
        break;
      case kHeaders: {
        if (options_.requestsPerConnection > 0 && answered == options_.requestsPerConnection &&
            !options_.cutAnswer) {
          return;
        }
        // The header block is not decoded, so method, target and headers are not filled in; the
        // body and the handshake's facts are what a handler can go by.
        RecordedRequest req = tlsInfo;
        req.version = "HTTP/2";
        open[stream] = std::move(req);
        ended = (flags & kEndStream) != 0;
        break;
      }
      case kData: {
        auto it = open.find(stream);
        const auto content = h2Content(type, flags, payload);
        if (!content) return;
        if (it != open.end()) it->second.body += *content;
        // The whole payload length is returned, padding included, because flow control counts it
        // all. The stream's own window matters only while more data may come.
        if (length > 0) {
          // Give the flow-control window back at once, on the connection and the stream.
          std::string increment(4, '\0');
          for (int i = 0; i < 4; ++i) increment[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
          if (!conn.writeAll(h2Frame(kWindowUpdate, 0, 0, increment))) return;
          if (!(flags & kEndStream) && !conn.writeAll(h2Frame(kWindowUpdate, 0, stream, increment))) return;
        }
        ended = (flags & kEndStream) != 0;
        break;
      }
      default:  // CONTINUATION, PRIORITY, WINDOW_UPDATE and the rest: nothing to do
        break;
    }
    if (!ended) continue;
    auto it = open.find(stream);
    // The stream was reset or never opened, so there is nothing to answer.
    if (it == open.end()) continue;
    const RecordedRequest req = std::move(it->second);
    open.erase(it);
    record(req);
    // Reached only with cutAnswer set, since without it the HEADERS case has already returned.
    if (options_.requestsPerConnection > 0 && answered == options_.requestsPerConnection) {
      (void)conn.writeAll(*options_.cutAnswer);
      return;
    }
    const Reply reply = handler_ ? handler_(req) : Reply{};
    if (reply.silence) continue;
    // Without a body the HEADERS frame itself must end the stream, as no DATA frame follows. An
    // empty 200 still announces a content-length of 0.
    const bool bodiless = reply.status == 204 || reply.status == 304 || reply.body.empty();
    std::string out = h2Frame(kHeaders, kEndHeaders | (bodiless ? kEndStream : 0), stream,
                              h2HeaderBlock(reply, !(reply.status == 204 || reply.status == 304)));
    if (!bodiless) out += h2Frame(kData, kEndStream, stream, reply.body);
    if (!conn.writeAll(out)) return;
    ++answered;
  }
}

// Gives the machine's own name when it resolves to loopback addresses alone, so that a test can
// use a host that is neither "localhost" nor an address; nullopt otherwise.
std::optional<std::string> loopbackHostName() {
  char name[256] = {};
  // The last byte is left out so that the zeroed array stays terminated even if the name is cut
  // short.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  const std::string host = name;
  if (equalsIgnoreCase(host, "localhost")) return std::nullopt;
  // Sixteen bytes hold either kind of address; only whether parsing succeeds matters.
  unsigned char probe[16];
  if (inet_pton(AF_INET, name, probe) == 1 || inet_pton(AF_INET6, name, probe) == 1) return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  bool allLoopback = found != nullptr;
  // One address outside loopback is enough to reject the name, because a client may pick any of
  // them. For IPv4 the whole 127 block counts.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      allLoopback = allLoopback && (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    } else if (ai->ai_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      allLoopback = allLoopback && IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
    } else {
      allLoopback = false;
    }
  }
  freeaddrinfo(found);
  if (!allLoopback) return std::nullopt;
  return host;
}

}  // namespace orvek::testing
