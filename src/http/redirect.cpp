// Every status but 301, 302, 303, 307 and 308 is final, and so is a redirect
// without Location. A GET or HEAD stays what it was after 301, 302 and 303.
// The target is the Location resolved against the hop's URL: a relative
// Location keeps the hop's user information, so its credentials go along, an
// absolute one carries only its own. The Referer is the hop's URL without user
// information or fragment, none from https to http.
#include "http/redirect.h"

namespace orvek::http {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

NextHop nextHop(const Hop& hop, int status, std::string_view location) {
  NextHop out;
  if (!isRedirect(status) || location.empty()) return out;
  auto ref = splitUrl(location);
  if (!ref) {
    out.kind = NextHop::Kind::kBadLocation;
    out.cause = "failed to parse Location header \"" + shownOutsideText(location) + "\": " + ref.error();
    return out;
  }

  Hop& next = out.hop;
  next.url = resolveReference(hop.url, *ref);
  const bool toClearText = hop.url.scheme == "https" && next.url.scheme == "http";
  if (status == 307 || status == 308) {
    if (toClearText) {
      out.kind = NextHop::Kind::kRefused;
      out.cause = "refused " + std::to_string(status) + " redirect from https to http \"" +
                  shownOutsideText(next.url.redacted()) + "\": the body would be sent unencrypted";
      return out;
    }
    next.method = hop.method;
    next.withBody = hop.withBody;
  } else {
    next.method = (hop.method == "GET" || hop.method == "HEAD") ? hop.method : "GET";
    next.withBody = false;
  }
  if (!toClearText) next.referer = hop.url.toString(/*withUserinfo=*/false, /*withFragment=*/false);
  out.kind = NextHop::Kind::kFollow;
  return out;
}

std::string tooManyRedirectsCause() { return "stopped after " + std::to_string(kMaxRequests) + " redirects"; }

}  // namespace orvek::http
