// URL texts as the HTTP client reads them: a small RFC 3986 splitter.
//
// parseUrl splits a text into scheme, user information, host, port, path,
// query and fragment, keeping every part as written (percent escapes are
// checked, not decoded), except the scheme, which is lower-cased. It refuses
// what cannot be read as a URL with "parse \"TEXT\": reason", the text shown
// with its password as "***" and the reason quoting no piece of it. A text
// without a scheme is a relative reference; whether a scheme and a host are
// usable is the client's decision, not the parser's. Pure functions, no state.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/error.h"

namespace orvek::http {

struct Url {
  std::string scheme;         // lower case; empty for a relative reference
  std::string opaque;         // "scheme:rest" without "//" nor a leading "/"
  bool hasAuthority = false;  // the text had "//"
  bool hasUserinfo = false;   // an at sign in the authority
  std::string username;       // as written, percent escapes kept
  bool hasPassword = false;   // a colon in the user information
  std::string password;       // as written
  std::string host;           // as written, an IPv6 literal without brackets
  std::string port;           // decimal digits, or empty
  std::string path;           // as written
  bool hasQuery = false;
  std::string query;  // without the question mark
  bool hasFragment = false;
  std::string fragment;  // without the number sign

  // "host" or "host:port", an IPv6 literal in brackets.
  [[nodiscard]] std::string hostPort() const;
  // The port, or the scheme's default (defaultPort).
  [[nodiscard]] std::string portOrDefault() const;
  // The whole URL again; `withUserinfo` false leaves the user information out,
  // `withFragment` false the fragment.
  [[nodiscard]] std::string toString(bool withUserinfo = true, bool withFragment = true) const;
  // toString with the password, if any, written as "***", and redactUrlText
  // applied to the result, so that the tail of a password that held an
  // unencoded '/', '?' or '#' is hidden too.
  [[nodiscard]] std::string redacted() const;
};

// Whether `c` may stand in a scheme name at that place: a letter first,
// then letters, digits, '+', '-' and '.'.
[[nodiscard]] constexpr bool isSchemeChar(char c, bool first) {
  return ascii::isAlpha(c) || (!first && (ascii::isDigit(c) || c == '+' || c == '-' || c == '.'));
}
// Whether `name` is a whole scheme name by that rule.
[[nodiscard]] bool isSchemeName(std::string_view name);
// The port that a scheme implies: 80 for http, 443 for https, 1080 for the
// SOCKS proxies; empty for any other scheme.
[[nodiscard]] std::string_view defaultPort(std::string_view scheme);

// Reads `text` as a URL or a relative reference.
[[nodiscard]] Result<Url> parseUrl(std::string_view text);

// The same, failing with the reason alone, which quotes no piece of `text`:
// for a caller that quotes the text itself.
[[nodiscard]] std::expected<Url, std::string> splitUrl(std::string_view text);

// Text from outside (a server's Location, say) as an error quotes it: with
// its password hidden as by redactUrlText, and cut to at most
// kMaxShownOutsideBytes bytes, ending in "…" where it was cut (never inside
// a UTF-8 sequence).
inline constexpr size_t kMaxShownOutsideBytes = 200;
[[nodiscard]] std::string shownOutsideText(std::string_view text);

// Resolves `ref` against the absolute `base` (RFC 3986 section 5.2,
// dot segments removed from the merged path).
[[nodiscard]] Url resolveReference(const Url& base, const Url& ref);

// `text`, one URL, with the password of its user information replaced by
// "***"; works on texts that do not parse too. The user information runs
// from the "//" to the last '@' of the text, as a parser would read it had
// the password held no unencoded '/', '?' or '#': "http://u:a/b#c@h/x" gives
// "http://u:***@h/x". A URL with a colon after the "//" and an '@' further on
// ("http://h:80/x@y") is shown as "http://h:***@y": more hidden, never less.
[[nodiscard]] std::string redactUrlText(std::string_view text);

// `text`, a message, with every URL in it (from "://" up to a blank, a
// double quote, '<', '>', '`' or a control character) redacted as by
// redactUrlText. For texts the agent did not form itself, such as the HTTP
// library's own messages, before they are logged. Redacting twice changes
// nothing.
[[nodiscard]] std::string redactUrlsInText(std::string_view text);

// Decodes percent escapes; the input has been checked by parseUrl.
[[nodiscard]] std::string percentDecode(std::string_view s);

}  // namespace orvek::http
