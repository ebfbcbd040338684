// The redirect rule as a table of answers, without a server.
#include "http/redirect.h"

#include <gtest/gtest.h>

#include <string>

#include "http/url.h"

namespace orvek::http {
namespace {

Hop hopTo(const std::string& url, std::string method = "POST", bool withBody = true) {
  auto u = parseUrl(url);
  EXPECT_TRUE(u) << url;
  return Hop{std::move(method), u ? *u : Url{}, withBody, {}};
}

TEST(NextHop, StatusSchemeChangeAndCredentials) {
  using Kind = NextHop::Kind;
  const std::string https = "https://agent:pw@api.example/agent/heartbeat#f";
  const std::string http = "http://agent:pw@api.example/agent/heartbeat";
  struct Case {
    const char* name;
    std::string from;
    int status;
    std::string location;
    Kind kind;
    std::string method = "";  // of the next hop
    bool withBody = false;
    std::string url = "";  // the next hop's, with user information
    std::string referer = "";
  };
  const Case cases[] = {
      {"200 is final", http, 200, "/x", Kind::kFinal},
      {"300 is final", http, 300, "/x", Kind::kFinal},
      {"304 is final", http, 304, "/x", Kind::kFinal},
      {"302 without Location is final", http, 302, "", Kind::kFinal},
      {"301: a GET without body", http, 301, "/x", Kind::kFollow, "GET", false,
       "http://agent:pw@api.example/x", "http://api.example/agent/heartbeat"},
      {"302: a GET without body", http, 302, "next", Kind::kFollow, "GET", false,
       "http://agent:pw@api.example/agent/next", "http://api.example/agent/heartbeat"},
      {"303: a GET without body", http, 303, "/x", Kind::kFollow, "GET", false,
       "http://agent:pw@api.example/x", "http://api.example/agent/heartbeat"},
      {"307: the same POST", http, 307, "/x", Kind::kFollow, "POST", true, "http://agent:pw@api.example/x",
       "http://api.example/agent/heartbeat"},
      {"308: the same POST", http, 308, "/x", Kind::kFollow, "POST", true, "http://agent:pw@api.example/x",
       "http://api.example/agent/heartbeat"},
      {"an absolute Location carries only its own credentials", http, 307, "http://other.example/y",
       Kind::kFollow, "POST", true, "http://other.example/y", "http://api.example/agent/heartbeat"},
      {"an absolute Location with credentials of its own", http, 302, "http://u2:p2@other.example/y",
       Kind::kFollow, "GET", false, "http://u2:p2@other.example/y", "http://api.example/agent/heartbeat"},
      {"http to https keeps the Referer", http, 308, "https://api.example/y", Kind::kFollow, "POST", true,
       "https://api.example/y", "http://api.example/agent/heartbeat"},
      {"https to https: the Referer without fragment", https, 307, "/y", Kind::kFollow, "POST", true,
       "https://agent:pw@api.example/y", "https://api.example/agent/heartbeat"},
      {"302 from https to http: followed, no Referer", https, 302, "http://api.example/y", Kind::kFollow,
       "GET", false, "http://api.example/y", ""},
      {"303 from https to http: followed, no Referer", https, 303, "http://api.example/y", Kind::kFollow,
       "GET", false, "http://api.example/y", ""},
      {"307 from https to http is refused", https, 307, "http://u:secret@api.example/y", Kind::kRefused},
      {"308 from https to http is refused", https, 308, "http://api.example/y", Kind::kRefused},
      {"a Location that does not parse", http, 302, "http://[::1/x", Kind::kBadLocation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NextHop got = nextHop(hopTo(c.from), c.status, c.location);
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind != Kind::kFollow) continue;
    EXPECT_EQ(got.hop.method, c.method);
    EXPECT_EQ(got.hop.withBody, c.withBody);
    EXPECT_EQ(got.hop.url.toString(), c.url);
    EXPECT_EQ(got.hop.referer, c.referer);
  }

  // A GET or HEAD stays what it was after a 303, and a bodiless hop stays
  // bodiless after a 307.
  EXPECT_EQ(nextHop(hopTo(http, "HEAD", false), 303, "/x").hop.method, "HEAD");
  EXPECT_FALSE(nextHop(hopTo(http, "GET", false), 307, "/x").hop.withBody);

  EXPECT_EQ(nextHop(hopTo(https), 307, "http://u:secret@api.example/y").cause,
            "refused 307 redirect from https to http \"http://u:***@api.example/y\": the body would be sent "
            "unencrypted");
  EXPECT_EQ(nextHop(hopTo(http), 302, "http://[::1/x").cause,
            "failed to parse Location header \"http://[::1/x\": missing ']' in host");
  EXPECT_EQ(tooManyRedirectsCause(), "stopped after 10 redirects");
}

}  // namespace
}  // namespace orvek::http
