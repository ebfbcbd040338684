// Whether a request that went wrong on a kept connection goes out once more:
// once per call, on a fresh connection, when no byte of an answer came back,
// or when the answer was a complete 408 (the server's word that it timed the
// connection out without taking the request); never after any other answer,
// since the server had the request. A pure function.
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
