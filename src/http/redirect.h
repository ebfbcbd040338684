// The redirect rule of the HTTP client, as a pure function of one answer.
//
// A hop is one request of a call: the first one, or one made from a
// redirect. nextHop takes the hop that was sent, the status of its answer and
// the answer's Location, and decides what comes next:
// - kFinal: the answer is the call's response. Every status but 301, 302,
//   303, 307 and 308 is final, and so is a redirect without Location.
// - kFollow: `hop` is the next request. 301, 302 and 303 become a GET
//   without body (a GET or HEAD stays what it was); 307 and 308 repeat the
//   method and the body. The target is the Location resolved against the
//   hop's URL: a relative Location keeps the hop's user information, so its
//   credentials go along, an absolute one carries only its own. The Referer
//   is the hop's URL without user information or fragment, none from https
//   to http.
// - kBadLocation and kRefused: the call fails with `cause`. A Location that
//   does not parse is one; a 307 or 308 from https to http is the other,
//   since it would repeat the body, and with it the token, in the clear.
//
// Outside text in a cause (the Location, the refused target) is quoted once,
// cut as shownOutsideText cuts it. The count of requests per call is the
// caller's: at most kMaxRequests, the first one included.
#pragma once

#include <string>
#include <string_view>

#include "http/url.h"

namespace orvek::http {

// At most this many requests per call, the first one included.
inline constexpr int kMaxRequests = 10;

struct Hop {
  std::string method;
  Url url;
  bool withBody = true;
  std::string referer;  // empty: none
};

struct NextHop {
  enum class Kind { kFinal, kFollow, kBadLocation, kRefused };
  Kind kind = Kind::kFinal;
  Hop hop;            // with kFollow
  std::string cause;  // with kBadLocation and kRefused
};

[[nodiscard]] bool isRedirect(int status);

[[nodiscard]] NextHop nextHop(const Hop& hop, int status, std::string_view location);

// The cause of a call whose kMaxRequests-th answer is again a redirect.
[[nodiscard]] std::string tooManyRedirectsCause();

}  // namespace orvek::http
