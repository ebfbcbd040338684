// Counts the bytes of an answer that come back on a kept connection while
// one request is on it, below what the HTTP library reports: the library
// counts only complete header lines, so an answer cut short inside its
// status line would look like no answer at all.
//
// It also tells whether anything went out on the kept connection, that is
// whether the request was sent on it at all (the library may find it dead
// and want a new one before sending, or need another for another host).
//
// Two layers for the answer, chosen by what the connection carries:
// - kSocket: the segments with data that TCP received on the connection
//   (a FIN or a reset alone carries none), read from the kernel before and
//   after the request (on a duplicate of the descriptor,
//   so the count can still be read once the library has closed its own).
//   Every byte counts, so a TLS alert counts too: this layer is used where
//   the answer cannot be told from the rest (plain HTTP, or anything through
//   a TLS proxy, whose records wrap the answer's).
// - kTls: the application-data records that the TLS session received.
//   Handshake messages (session tickets, key updates) and alerts, the close
//   alert of a server that closes as the request arrives among them, are no
//   answer. On HTTP/2 every record counts, the connection's own frames
//   (settings, window updates, a GOAWAY, a refused stream) too: the library
//   reports a frame of the answer only once a whole header block is in, and
//   the records cannot be told apart from outside the session, so the count
//   errs towards an answer.
//
// The TLS layer needs the hook that enableTlsAnswerCount installs on every
// TLS context the library makes; where it cannot be installed (a library
// built on another TLS backend) the socket layer stands in.
#pragma once

#include <cstdint>
#include <optional>

namespace orvek::http {

// Installs the record hook on the handle's future TLS contexts; false when
// the library cannot take it.
bool enableTlsAnswerCount(void* curlHandle);

class AnswerCount {
 public:
  enum class Layer { kSocket, kTls };

  // Starts counting on the connection kept in the handle, if one is kept.
  AnswerCount(void* curlHandle, Layer layer);
  ~AnswerCount();
  AnswerCount(const AnswerCount&) = delete;
  AnswerCount& operator=(const AnswerCount&) = delete;

  // Whether the handle held a kept connection when counting started.
  [[nodiscard]] bool onKeptConnection() const { return kept_; }
  // Whether the kernel counts on it: what went out, and for the socket layer
  // what came back. False where TCP_INFO is refused (a user-mode emulator
  // that does not translate it, say).
  [[nodiscard]] bool counting() const {
    return kept_ && sentBefore_.has_value() && (layer_ == Layer::kTls || receivedBefore_.has_value());
  }
  // The data segments (kSocket) or records (kTls) received since, each
  // holding at least one byte of an answer; nullopt when the kernel could
  // not tell, which a caller takes as an answer.
  [[nodiscard]] std::optional<uint64_t> received() const;
  // Whether a byte went out on the kept connection since; nullopt when the
  // kernel could not tell.
  [[nodiscard]] std::optional<bool> sentAny() const;

 private:
  Layer layer_;
  bool kept_ = false;
  int dup_ = -1;
  std::optional<uint64_t> receivedBefore_;
  std::optional<uint64_t> sentBefore_;
  uint64_t records_ = 0;
  uint64_t* outer_ = nullptr;  // the count this one replaced on the thread
};

}  // namespace orvek::http
