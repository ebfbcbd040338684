// A connection kept from an earlier call can turn out dead only when a request
// is sent on it: the server closed it while it was idle, or closes it just as
// the request arrives. Once a byte of an answer has come back the server had
// the request, and a second copy could be taken as a second heartbeat.
// Without an answer the server may still have read the whole request before
// the connection died, so a receiver can see a request twice; the resend
// trades that for not losing a heartbeat to every idle close.
#include "http/resend.h"

namespace orvek::http {

bool shouldResend(const Attempt& a) {
  if (!a.keptConnection || a.resentBefore) return false;
  if (a.finalStatus != 0) return a.finalStatus == 408;
  return a.connectionDied && a.answerBytes == 0;
}

}  // namespace orvek::http
