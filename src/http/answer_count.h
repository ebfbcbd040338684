// Counts what comes back on a kept connection while one request is on it,
// below the HTTP library's own count, which sees only complete header lines:
// an answer cut short inside its status line still counts. It also tells
// whether anything went out on the kept connection at all. kSocket counts the
// TCP segments with data, kTls the application-data records of the TLS
// session; a count the kernel cannot give is nullopt, which callers take as
// an answer. One object per try, made and read on the thread that runs it.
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
