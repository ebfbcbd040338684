// Whether a request that went wrong on a kept connection goes out once more.
//
// A connection kept from an earlier call can turn out dead only when a
// request is sent on it: the server closed it while it was idle, or closes
// it just as the request arrives. Such a request gets one more try on a
// fresh connection. Once a byte of an answer has come back, the server had
// the request, so it is never sent again: a second copy could be taken as a
// second heartbeat. The one exception is a complete 408, the server's own
// word that it timed the connection out and did not take the request.
//
// Without an answer the server may still have read the whole request before
// the connection died, so a receiver can see a request twice; the resend
// trades that for not losing a heartbeat to every idle close.
#pragma once

#include <cstdint>

namespace orvek::http {

// What one try of a request met.
struct Attempt {
  bool keptConnection = false;  // it went out on a connection kept from an earlier call
  bool resentBefore = false;    // this try was already the resend
  bool connectionDied = false;  // it failed because the connection ended or broke
  uint64_t answerBytes = 0;     // bytes of an answer that came back
  int finalStatus = 0;          // status of a complete final response; 0 when none came
};

[[nodiscard]] bool shouldResend(const Attempt& a);

}  // namespace orvek::http
