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
