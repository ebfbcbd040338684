// The redirect rule of the HTTP client, as a pure function of one answer:
// nextHop takes the hop that was sent and its answer's status and Location,
// and says whether the answer is final, which hop follows (301, 302 and 303 as
// a GET without body, 307 and 308 with the same method and body), or why the
// call fails (a Location that does not parse; a 307 or 308 from https to
// http, which would repeat the body in the clear). Text from the server in a
// cause is cut by shownOutsideText. The caller counts the requests: at most
// kMaxRequests per call, the first one included.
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
