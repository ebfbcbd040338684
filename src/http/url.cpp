#include "http/url.h"

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "base/ascii.h"

namespace orvek::http {

namespace {

using ascii::hexDigitValue;
using ascii::isAlpha;
using ascii::isDigit;
using ascii::isHexDigit;

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }

// The text as it is, between double quotes.
std::string inDoubleQuotes(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

// Where the authority of a URL text starts: after "scheme://", or after a
// leading "//"; npos when the text has no authority.
size_t authorityStart(std::string_view text) {
  if (text.starts_with("//")) return 2;
  const size_t i = text.find_first_of(":/?#");
  if (i != std::string_view::npos && text[i] == ':' && text.substr(i + 1).starts_with("//")) return i + 3;
  return std::string_view::npos;
}

// The password of the URL whose authority starts at `authStart` in `text`
// and which ends at `end`: from the first colon after `authStart` to the
// last '@' before `end`, wherever the first '/', '?' or '#' falls, since an
// unencoded one in a password would otherwise end the authority early and
// leave the rest in view. nullopt when there is none.
std::optional<std::string_view> passwordSpan(std::string_view text, size_t authStart, size_t end) {
  const std::string_view rest = text.substr(authStart, end - authStart);
  const size_t at = rest.rfind('@');
  const size_t colon = rest.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return std::nullopt;
  return rest.substr(colon + 1, at - colon - 1);
}

// Ends a URL inside a message: a blank, a double quote, angle brackets, a
// backquote or a control character. A single quote does not, since a
// password may hold one.
bool endsUrlInText(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '<' || c == '>' || c == '`';
}

// The password's place in the text being parsed, so that a reason quotes no
// piece of it: "invalid port \":se\"" for "http://u:se/cret@h" would show
// the start of the password.
struct Secret {
  std::string_view span;

  // `piece`, a view into the same text, quoted; "***" when it overlaps the password.
  [[nodiscard]] std::string show(std::string_view piece) const {
    const std::less<const char*> before;
    const bool overlaps = !span.empty() && before(piece.data(), span.data() + span.size()) &&
                          before(span.data(), piece.data() + piece.size());
    return inDoubleQuotes(overlaps ? std::string_view("***") : piece);
  }
};

// Every '%' must start a two-digit hexadecimal escape. Returns the reason,
// or empty when the part is well formed.
std::string checkEscapes(std::string_view part, const Secret& secret) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    if (i + 2 >= part.size() || !isHexDigit(part[i + 1]) || !isHexDigit(part[i + 2])) {
      return "invalid URL escape " + secret.show(part.substr(i, 3));
    }
    i += 2;
  }
  return {};
}

std::string checkUserinfo(std::string_view userinfo, const Secret& secret) {
  for (char c : userinfo) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%') return "invalid userinfo";
  }
  return checkEscapes(userinfo, secret);
}

std::string checkHost(std::string_view host, bool bracketed, const Secret& secret) {
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    const bool ok = bracketed ? (isHexDigit(c) || c == ':' || c == '.' || c == '%' || isUnreserved(c))
                              : (isUnreserved(c) || isSubDelim(c) || c == '%');
    if (!ok) return "invalid character " + secret.show(host.substr(i, 1)) + " in host name";
  }
  if (!bracketed) return checkEscapes(host, secret);
  return {};
}

// Splits "user:pass@host:port" into `u`; returns the reason on failure.
std::string parseAuthority(std::string_view auth, Url& u, const Secret& secret) {
  std::string_view hostport = auth;
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = auth.substr(0, at);
    if (std::string reason = checkUserinfo(userinfo, secret); !reason.empty()) return reason;
    u.hasUserinfo = true;
    if (const size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      u.username = std::string(userinfo.substr(0, colon));
      u.hasPassword = true;
      u.password = std::string(userinfo.substr(colon + 1));
    } else {
      u.username = std::string(userinfo);
    }
    hostport = auth.substr(at + 1);
  }

  std::string_view host = hostport;
  std::string_view portPart;  // with its colon
  bool bracketed = false;
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    host = hostport.substr(1, close - 1);
    portPart = hostport.substr(close + 1);
    bracketed = true;
    if (!portPart.empty() && portPart.front() != ':') {
      return "invalid port " + secret.show(portPart) + " after host";
    }
  } else if (const size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    portPart = hostport.substr(colon);
  }
  if (!portPart.empty()) {
    for (char c : portPart.substr(1)) {
      if (!isDigit(c)) return "invalid port " + secret.show(portPart) + " after host";
    }
  }
  if (std::string reason = checkHost(host, bracketed, secret); !reason.empty()) return reason;
  u.host = std::string(host);
  if (!portPart.empty()) u.port = std::string(portPart.substr(1));
  return {};
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::string_view in = path;
  const bool absolute = !in.empty() && in.front() == '/';
  if (absolute) in.remove_prefix(1);
  bool trailingSlash = false;
  while (true) {
    const size_t slash = in.find('/');
    const std::string_view seg = in.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      out.push_back(seg);
      trailingSlash = false;
    }
    if (last) break;
    in.remove_prefix(slash + 1);
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailingSlash && !result.empty() && result.back() != '/') result += '/';
  return result;
}

}  // namespace

std::string Url::hostPort() const {
  std::string out;
  if (host.find(':') != std::string::npos) {
    out = "[" + host + "]";
  } else {
    out = host;
  }
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string Url::portOrDefault() const { return port.empty() ? std::string(defaultPort(scheme)) : port; }

bool isSchemeName(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i)
    if (!isSchemeChar(name[i], i == 0)) return false;
  return !name.empty();
}

std::string_view defaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return {};
}

std::string Url::toString(bool withUserinfo, bool withFragment) const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (hasAuthority) {
      out += "//";
      if (withUserinfo && hasUserinfo) {
        out += username;
        if (hasPassword) out += ":" + password;
        out += "@";
      }
      out += hostPort();
    }
    out += path;
  }
  if (hasQuery) out += "?" + query;
  if (withFragment && hasFragment) out += "#" + fragment;
  return out;
}

std::string Url::redacted() const {
  Url copy = *this;
  if (copy.hasPassword) copy.password = "***";
  // A password cut short by an unencoded '/', '?' or '#' left its tail in
  // the path, query or fragment; the text rule hides that too.
  return redactUrlText(copy.toString());
}

Result<Url> parseUrl(std::string_view text) {
  auto u = splitUrl(text);
  if (!u) return fail("parse " + inDoubleQuotes(redactUrlText(text)) + ": " + u.error());
  return std::move(*u);
}

std::string shownOutsideText(std::string_view text) {
  std::string shown = redactUrlText(text);
  if (shown.size() <= kMaxShownOutsideBytes) return shown;
  constexpr std::string_view kEllipsis = "…";
  size_t keep = kMaxShownOutsideBytes - kEllipsis.size();
  // Back off continuation bytes so that no character is cut in two.
  while (keep > 0 && (static_cast<unsigned char>(shown[keep]) & 0xC0) == 0x80) --keep;
  shown.resize(keep);
  shown += kEllipsis;
  return shown;
}

namespace {

// Takes the part after the first `mark` ('#' or '?') off `rest` into `part`;
// the reason its escapes are refused, or "".
std::string takePart(std::string_view& rest, char mark, bool& has, std::string& part, const Secret& secret) {
  const size_t at = rest.find(mark);
  if (at == std::string_view::npos) return {};
  has = true;
  part = std::string(rest.substr(at + 1));
  std::string reason = checkEscapes(rest.substr(at + 1), secret);
  rest = rest.substr(0, at);
  return reason;
}

// Takes the scheme off `rest`, lower-cased. A scheme is a letter followed by
// letters, digits, '+', '-' and '.', then a colon; anything else before the
// first colon makes a relative reference. The reason it is refused, or "".
std::string takeScheme(std::string_view& rest, Url& u) {
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      u.scheme = std::string(rest.substr(0, i));
      for (char& ch : u.scheme) ch = ascii::toLower(ch);
      rest.remove_prefix(i + 1);
      return {};
    }
    if (!isSchemeChar(c, i == 0)) return {};
  }
  return {};
}

}  // namespace

std::expected<Url, std::string> splitUrl(std::string_view text) {
  auto failure = [](std::string reason) { return std::unexpected(std::move(reason)); };
  const size_t authStart = authorityStart(text);
  const Secret secret{authStart == std::string_view::npos
                          ? std::string_view()
                          : passwordSpan(text, authStart, text.size()).value_or(std::string_view())};
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return failure("invalid control character in URL");
  }

  Url u;
  std::string_view rest = text;
  if (std::string reason = takePart(rest, '#', u.hasFragment, u.fragment, secret); !reason.empty()) {
    return failure(reason);
  }
  if (std::string reason = takeScheme(rest, u); !reason.empty()) return failure(reason);
  if (std::string reason = takePart(rest, '?', u.hasQuery, u.query, secret); !reason.empty()) {
    return failure(reason);
  }

  if (!u.scheme.empty() && !rest.empty() && rest.front() != '/') {
    u.opaque = std::string(rest);
    if (std::string reason = checkEscapes(rest, secret); !reason.empty()) return failure(reason);
    return u;
  }
  if (u.scheme.empty()) {
    // "host:port/path" without a scheme would read the host as a scheme.
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return failure("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t end = rest.find('/');
    u.hasAuthority = true;
    if (std::string reason = parseAuthority(rest.substr(0, end), u, secret); !reason.empty()) {
      return failure(reason);
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  u.path = std::string(rest);
  if (std::string reason = checkEscapes(rest, secret); !reason.empty()) return failure(reason);
  return u;
}

Url resolveReference(const Url& base, const Url& ref) {
  Url t;
  if (!ref.scheme.empty()) {
    t = ref;
    if (t.opaque.empty()) t.path = removeDotSegments(ref.path);
    return t;
  }
  if (ref.hasAuthority) {
    t = ref;
    t.path = removeDotSegments(ref.path);
  } else {
    t = base;
    t.hasFragment = false;
    t.fragment.clear();
    if (ref.path.empty()) {
      if (ref.hasQuery) {
        t.hasQuery = true;
        t.query = ref.query;
      }
    } else {
      if (ref.path.front() == '/') {
        t.path = removeDotSegments(ref.path);
      } else if (base.hasAuthority && base.path.empty()) {
        t.path = removeDotSegments("/" + ref.path);
      } else {
        const size_t slash = base.path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : base.path.substr(0, slash + 1);
        t.path = removeDotSegments(dir + ref.path);
      }
      t.hasQuery = ref.hasQuery;
      t.query = ref.query;
    }
  }
  t.scheme = base.scheme;
  t.hasFragment = ref.hasFragment;
  t.fragment = ref.fragment;
  return t;
}

std::string redactUrlText(std::string_view text) {
  const size_t authStart = authorityStart(text);
  if (authStart == std::string_view::npos) return std::string(text);
  const auto secret = passwordSpan(text, authStart, text.size());
  if (!secret) return std::string(text);
  const size_t at = static_cast<size_t>(secret->data() - text.data());
  std::string out(text.substr(0, at));
  out += "***";
  out += text.substr(at + secret->size());
  return out;
}

std::string redactUrlsInText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;  // text before this is in `out`
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    // Whatever stands before "://", a scheme or not, the text after it is
    // read as an authority: hiding too much is harmless, too little is not.
    const size_t authStart = pos + 3;
    size_t end = authStart;
    while (end < text.size() && !endsUrlInText(text[end])) ++end;
    if (const auto secret = passwordSpan(text, authStart, end)) {
      const size_t at = static_cast<size_t>(secret->data() - text.data());
      out += text.substr(done, at - done);
      out += "***";
      done = at + secret->size();
    }
    pos = end;
  }
  out += text.substr(done);
  return out;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2])) {
      out += static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace orvek::http
