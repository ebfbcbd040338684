#include "http/resend.h"

namespace orvek::http {

bool shouldResend(const Attempt& a) {
  if (!a.keptConnection || a.resentBefore) return false;
  if (a.finalStatus != 0) return a.finalStatus == 408;
  return a.connectionDied && a.answerBytes == 0;
}

}  // namespace orvek::http
