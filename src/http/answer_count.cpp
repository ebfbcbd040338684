// The two layers, chosen by what the connection carries:
// - kSocket: the segments with data that TCP received on the connection (a
//   FIN or a reset alone carries none), read from the kernel before and after
//   the request, on a duplicate of the descriptor, so the count can still be
//   read once the library has closed its own. Every byte counts, so a TLS
//   alert counts too: this layer is used where the answer cannot be told from
//   the rest (plain HTTP, or anything through a TLS proxy, whose records wrap
//   the answer's).
// - kTls: the application-data records that the TLS session received.
//   Handshake messages (session tickets, key updates) and alerts, the close
//   alert of a server that closes as the request arrives among them, are no
//   answer. On HTTP/2 every record counts, the connection's own frames
//   (settings, window updates, a GOAWAY, a refused stream) too: the library
//   reports a frame of the answer only once a whole header block is in, and
//   the records cannot be told apart from outside the session, so the count
//   errs towards an answer.
// Whether anything went out tells whether the request was sent on the kept
// connection at all: the library may find it dead and want a new one before
// sending, or need another for another host.
//
// The TLS layer needs the hook that enableTlsAnswerCount installs on every TLS
// context the library makes; where it cannot be installed (a library built on
// another TLS backend) the socket layer stands in.
#include "http/answer_count.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace orvek::http {

namespace {

// The record count of the request under way on this thread, if any. A kept
// TLS session outlives the call that made it, so its hook cannot point at a
// call; it finds the current one here. Records read on another thread (the
// pool's, closing an idle connection) count nowhere.
thread_local uint64_t* currentRecords = nullptr;

// TLS 1.2 names a record's type in its header; TLS 1.3 sends every
// protected record as application data and names the real type inside.
void onTlsMessage(int writing, int, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
  if (writing != 0 || currentRecords == nullptr || len < 1 || ssl == nullptr) return;
  const auto type = static_cast<const unsigned char*>(buf)[0];
  if (type != SSL3_RT_APPLICATION_DATA) return;
  const bool tls13 = SSL_version(ssl) == TLS1_3_VERSION;
  const bool record = tls13 ? contentType == SSL3_RT_INNER_CONTENT_TYPE : contentType == SSL3_RT_HEADER;
  if (record) ++*currentRecords;
}

CURLcode installHook(CURL*, void* sslCtx, void*) {
  SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(sslCtx), onTlsMessage);
  SSL_CTX_set_msg_callback_arg(static_cast<SSL_CTX*>(sslCtx), nullptr);
  return CURLE_OK;
}

bool opensslBackend() {
  static const bool yes = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           std::string_view(info->ssl_version).starts_with("OpenSSL/");
  }();
  return yes;
}

struct TcpCounts {
  // Segments that carried data (Linux 4.6 and later). Not bytes: the byte
  // count takes in the peer's FIN as one, which would make every close an
  // answer.
  std::optional<uint64_t> received;
  std::optional<uint64_t> sent;  // retransmissions included (Linux 4.19 and later)
};

TcpCounts tcpCounts(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {};
  TcpCounts c;
  if (len >= offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in)
    c.received = info.tcpi_data_segs_in;
  if (len >= offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) c.sent = info.tcpi_bytes_sent;
  return c;
}

std::optional<uint64_t> since(std::optional<uint64_t> before, std::optional<uint64_t> now) {
  if (!before || !now || *now < *before) return std::nullopt;
  return *now - *before;
}

}  // namespace

bool enableTlsAnswerCount(void* curlHandle) {
  if (!opensslBackend()) return false;
  auto* h = static_cast<CURL*>(curlHandle);
  return curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, installHook) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, nullptr) == CURLE_OK;
}

AnswerCount::AnswerCount(void* curlHandle, Layer layer) : layer_(layer) {
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(static_cast<CURL*>(curlHandle), CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK ||
      sock == CURL_SOCKET_BAD) {
    return;
  }
  kept_ = true;
  if (layer_ == Layer::kTls) {
    outer_ = currentRecords;
    currentRecords = &records_;
  }
  dup_ = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
  const TcpCounts c = tcpCounts(dup_);
  receivedBefore_ = c.received;
  sentBefore_ = c.sent;
}

AnswerCount::~AnswerCount() {
  if (kept_ && layer_ == Layer::kTls) currentRecords = outer_;
  if (dup_ >= 0) ::close(dup_);
}

std::optional<uint64_t> AnswerCount::received() const {
  if (!kept_) return 0;
  if (layer_ == Layer::kTls) return records_;
  return since(receivedBefore_, tcpCounts(dup_).received);
}

std::optional<bool> AnswerCount::sentAny() const {
  if (!kept_) return false;
  const auto sent = since(sentBefore_, tcpCounts(dup_).sent);
  if (!sent) return std::nullopt;
  return *sent > 0;
}

}  // namespace orvek::http
