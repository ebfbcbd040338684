#include "http/url.h"

#include <gtest/gtest.h>

namespace {

using orvek::http::kMaxShownOutsideBytes;
using orvek::http::parseUrl;
using orvek::http::redactUrlsInText;
using orvek::http::redactUrlText;
using orvek::http::resolveReference;
using orvek::http::shownOutsideText;

TEST(ParseUrl, SplitsTheParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/agent/heartbeat", "http", "", "", "127.0.0.1", "8080", "/agent/heartbeat", "",
       ""},
      {"HTTPS://u:p%40ss@Api.Example/x?a=1&b=2#top", "https", "u", "p%40ss", "Api.Example", "", "/x",
       "a=1&b=2", "top"},
      {"http://[::1]:9000/v6", "http", "", "", "::1", "9000", "/v6", "", ""},
      {"http://h?x=1/agent/heartbeat", "http", "", "", "h", "", "", "x=1/agent/heartbeat", ""},
      {"http://h#f/agent/heartbeat", "http", "", "", "h", "", "", "", "f/agent/heartbeat"},
      {"example.com/agent/heartbeat", "", "", "", "", "", "example.com/agent/heartbeat", "", ""},
      {"http:///agent/heartbeat", "http", "", "", "", "", "/agent/heartbeat", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseUrl(c.text);
    ASSERT_TRUE(u.has_value()) << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->username, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
  }
}

TEST(ParseUrl, RefusesWhatIsNotAUrl) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:8080/agent/heartbeat",
       "parse \"127.0.0.1:8080/agent/heartbeat\": first path segment in URL cannot contain colon"},
      {":8080/x", "parse \":8080/x\": missing protocol scheme"},
      {"http://h:abc/x", "parse \"http://h:abc/x\": invalid port \":abc\" after host"},
      {"http://[::1/x", "parse \"http://[::1/x\": missing ']' in host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/x%4", "parse \"http://h/x%4\": invalid URL escape \"%4\""},
      {"http://h/x\n", "parse \"http://h/x\n\": invalid control character in URL"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://u:secret@h:abc/", "parse \"http://u:***@h:abc/\": invalid port \":abc\" after host"},
      // A reason never quotes a piece of the password.
      {"http://u:se/cret@h", "parse \"http://u:***@h\": invalid port \"***\" after host"},
      {"http://u:p%zzw@h/", "parse \"http://u:***@h/\": invalid URL escape \"***\""},
      {"http://u:a#b%zz@h/", "parse \"http://u:***@h/\": invalid URL escape \"***\""},
      {"http://u:x@h/%zz", "parse \"http://u:***@h/%zz\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseUrl(c.text);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message, c.error);
  }
}

TEST(ResolveReference, FollowsRfc3986) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"http://h/a/b", "/c", "http://h/c"},
      {"http://h/a/b", "c?x=1", "http://h/a/c?x=1"},
      {"http://h/a/b/c", "../d", "http://h/a/d"},
      {"http://h/a/b", "./", "http://h/a/"},
      {"http://h/a/b?q", "?y", "http://h/a/b?y"},
      {"http://h", "x", "http://h/x"},
      {"http://h/a#frag", "/b", "http://h/b"},
      {"http://u:p@h/a", "/b", "http://u:p@h/b"},              // same authority keeps its credentials
      {"http://u:p@h/a", "http://other/b", "http://other/b"},  // a new authority does not
      {"https://h/a", "//other:81/b", "https://other:81/b"},
      {"http://h/a", "HTTPS://x/./y/../z", "https://x/z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    auto base = parseUrl(c.base);
    auto ref = parseUrl(c.ref);
    ASSERT_TRUE(base && ref);
    EXPECT_EQ(resolveReference(*base, *ref).toString(), c.want);
  }
}

TEST(RedactUrlText, HidesThePasswordUpToTheLastAt) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"http://u:pw@h/x", "http://u:***@h/x"},
      {"https://u:p:w@h:1/x?q#f", "https://u:***@h:1/x?q#f"},
      {"//u:pw@h", "//u:***@h"},
      {"http://u:@h", "http://u:***@h"},
      {"http://u@h/x", "http://u@h/x"},
      {"h:80/x", "h:80/x"},
      {"http://h:80/x", "http://h:80/x"},
      {"http://u:p@ss@h/x", "http://u:***@h/x"},
      // An unencoded '/', '?' or '#' in the password does not end it early.
      {"http://u:se/cret@h:1/agent/heartbeat", "http://u:***@h:1/agent/heartbeat"},
      {"http://u:se?cret@h/agent/heartbeat", "http://u:***@h/agent/heartbeat"},
      {"http://u:12#cret@h/agent/heartbeat", "http://u:***@h/agent/heartbeat"},
      {"http://u:a/b?c#d@e@h", "http://u:***@h"},
      // A port followed by an '@' in the path reads as a password too: more
      // is hidden, never less.
      {"http://h:80/x@y:z", "http://h:***@y:z"},
      {"http://u:***@h/x", "http://u:***@h/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redactUrlText(c.text), c.want);
  }
  // A parsed URL whose password held a '#' keeps the password's tail in its
  // fragment; redacted() hides that as well.
  for (const char* text : {"http://u:pw@h/x", "http://u:12#cret@h/x"}) {
    SCOPED_TRACE(text);
    auto parsed = parseUrl(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->redacted(), "http://u:***@h/x");
  }
}

TEST(RedactUrlsInText, HidesThePasswordOfEveryUrlInAMessage) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Unsupported proxy syntax in 'http://puser:ppass@127.0.0.1:99999'",
       "Unsupported proxy syntax in 'http://puser:***@127.0.0.1:99999'"},
      {"Post \"http://u:p/w@h/agent/heartbeat\": Could not resolve proxy: x",
       "Post \"http://u:***@h/agent/heartbeat\": Could not resolve proxy: x"},
      {"from https://a:1@h to socks5h://b:p'w@p:1080", "from https://a:***@h to socks5h://b:***@p:1080"},
      {"a line\nhttp://u:pw@h\tend", "a line\nhttp://u:***@h\tend"},
      {"no URL: user:pw@host", "no URL: user:pw@host"},
      {"http://h:1/x then mail@example", "http://h:1/x then mail@example"},
      {"", ""},
      {"://", "://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string once = redactUrlsInText(c.text);
    EXPECT_EQ(once, c.want);
    EXPECT_EQ(redactUrlsInText(once), once) << "redacting twice changes nothing";
  }
}

TEST(ShownOutsideText, CutToTwoHundredBytesOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string a197(197, 'a');
  const Case cases[] = {
      {"short: as it is", "http://h/x", "http://h/x"},
      {"exactly 200 bytes", std::string(200, 'a'), std::string(200, 'a')},
      {"201 bytes", std::string(201, 'a'), a197 + "…"},
      {"a two-byte character across the cut", std::string(196, 'a') + "ñññ", std::string(196, 'a') + "…"},
      {"the password hidden first", "http://u:pw@h/" + std::string(300, 'x'),
       "http://u:***@h/" + std::string(182, 'x') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = shownOutsideText(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), kMaxShownOutsideBytes);
  }
}

}  // namespace
