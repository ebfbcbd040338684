// The upper-case variable wins when both names are set and not empty. NO_PROXY
// (or no_proxy) lists, separated by commas, the hosts reached directly: a name
// covers itself and its sub-domains, ".name" (or "*.name") only the
// sub-domains, an IP address or a CIDR range covers those addresses, and any
// entry but a range may carry ":port" to cover that port only; "*" covers
// every host. The hosts that can only name this machine are localhost and its
// sub-domains, 127.0.0.0/8 in any numeric form ("127.1", "2130706433",
// "0x7f.1"), ::1 in any spelling and ::ffff:127.0.0.0/104, each also with
// percent escapes or one trailing dot.
#include "http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/ascii.h"

namespace orvek::http {

namespace {

// Whether `value` opens with "scheme://": a letter, then letters, digits,
// '+', '-' or '.'. A "://" anywhere else (inside a password, say) does not
// make one, and the value is then read as an http URL.
bool startsWithScheme(std::string_view value) {
  const size_t sep = value.find("://");
  return sep != std::string_view::npos && isSchemeName(value.substr(0, sep));
}

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form, so that
// 127.0.0.1 and ::ffff:127.0.0.1 compare equal.
using Address = std::array<uint8_t, 16>;

std::optional<Address> parseAddress(std::string_view text, bool* isV4 = nullptr) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  Address a{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a[10] = 0xff;
    a[11] = 0xff;
    std::memcpy(&a[12], &v4, 4);
    if (isV4) *isV4 = true;
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    if (isV4) *isV4 = false;
    return a;
  }
  return std::nullopt;
}

bool isLoopback(const Address& a) {
  static constexpr Address kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped = a[10] == 0xff && a[11] == 0xff &&
                      std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; });
  return a == kV6Loopback || (mapped && a[12] == 127);
}

// Whether `host` (lower case, percent escapes decoded) can only name this
// machine, in any spelling that the HTTP library or a resolver would read
// as such: localhost and its sub-domains; an IPv4 address in 127.0.0.0/8 in
// any of the classic numeric forms ("127.1", "2130706433", "0x7f.1",
// "0177.0.0.1"); ::1 in any IPv6 spelling, with or without a zone, and
// ::ffff:127.x.y.z. One trailing dot is allowed: "localhost." and
// "127.0.0.1." are the same names written as absolute ones, and no public
// name ends in a numeric label.
bool isLoopbackHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.find_first_not_of("0123456789abcdefx.") == std::string_view::npos && host.size() <= 64) {
    // inet_aton reads the one- to four-part forms, in decimal, octal and hex.
    in_addr v4{};
    const std::string s(host);
    if (inet_aton(s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (host.find(':') != std::string_view::npos) {
    const auto addr = parseAddress(host.substr(0, host.find('%')));
    return addr && isLoopback(*addr);
  }
  return false;
}

struct Cidr {
  Address base;
  int bits;  // over the 128-bit form
};

std::optional<Cidr> parseCidr(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  bool v4 = false;
  const auto base = parseAddress(text.substr(0, slash), &v4);
  const std::string_view bitsText = text.substr(slash + 1);
  if (!base || bitsText.size() > 3 || !ascii::isAllDigits(bitsText)) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) bits = bits * 10 + (c - '0');
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*base, v4 ? bits + 96 : bits};
}

bool contains(const Cidr& net, const Address& a) {
  for (int i = 0; i < net.bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((net.base[byte] & mask) != (a[byte] & mask)) return false;
  }
  return true;
}

// Splits "host:port" and "[v6]:port"; an entry that is not of that form
// (a bare name, a bare IPv6 address) is all host.
void splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    if (entry.substr(close + 1).starts_with(':')) port = entry.substr(close + 2);
    return;
  }
  const size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

const char* firstSet(const std::function<const char*(const char*)>& lookup, const char* upper,
                     const char* lowerName) {
  const char* v = lookup(upper);
  if (v != nullptr && *v != '\0') return v;
  v = lookup(lowerName);
  return v != nullptr ? v : "";
}

}  // namespace

ProxySettings proxySettingsFrom(const std::function<const char*(const char*)>& lookup) {
  ProxySettings s;
  s.httpProxy = firstSet(lookup, "HTTP_PROXY", "http_proxy");
  s.httpsProxy = firstSet(lookup, "HTTPS_PROXY", "https_proxy");
  s.noProxy = firstSet(lookup, "NO_PROXY", "no_proxy");
  return s;
}

ProxySettings environmentProxySettings() {
  static const ProxySettings settings = proxySettingsFrom([](const char* name) { return std::getenv(name); });
  return settings;
}

bool useProxy(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  const std::string host = ascii::toLower(hostIn);
  if (host.empty()) return true;
  if (isLoopbackHost(ascii::toLower(percentDecode(host)))) return false;
  const auto addr = parseAddress(host);

  size_t pos = 0;
  while (pos <= noProxy.size()) {
    size_t comma = noProxy.find(',', pos);
    if (comma == std::string_view::npos) comma = noProxy.size();
    const std::string entry = ascii::toLower(ascii::trimSpacesAndTabs(noProxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (const auto net = parseCidr(entry)) {
      if (addr && contains(*net, *addr)) return false;
      continue;
    }
    std::string_view entryHost, entryPort;
    splitHostPort(entry, entryHost, entryPort);
    const bool portMatches = entryPort.empty() || entryPort == port;
    if (const auto entryAddr = parseAddress(entryHost)) {
      if (addr && *addr == *entryAddr && portMatches) return false;
      continue;
    }
    if (entryHost.empty()) continue;
    // "name" covers name and *.name; ".name" and "*.name" only *.name.
    std::string suffix(entryHost);
    bool coversItself = true;
    if (suffix.starts_with("*.")) suffix.erase(0, 1);
    if (suffix.starts_with('.')) {
      coversItself = false;
    } else {
      suffix.insert(0, 1, '.');
    }
    const bool hostMatches = host.ends_with(suffix) ||
                             (coversItself && std::string_view(host) == std::string_view(suffix).substr(1));
    if (hostMatches && portMatches) return false;
  }
  return true;
}

Result<std::string> proxyFor(const ProxySettings& settings, const Url& target) {
  const std::string& value = target.scheme == "https" ? settings.httpsProxy : settings.httpProxy;
  if (value.empty()) return std::string();
  if (!useProxy(settings.noProxy, target.host, target.portOrDefault())) return std::string();

  const bool hasScheme = startsWithScheme(value);
  const std::string text = hasScheme ? value : "http://" + value;
  auto invalid = [&](const std::string& reason) {
    // A value without a scheme is redacted as the http URL it stands for.
    const std::string shown = hasScheme ? redactUrlText(value) : redactUrlText(text).substr(7);
    return fail("invalid proxy address \"" + shown + "\": " + reason);
  };
  auto parsed = parseUrl(text);
  if (!parsed) return invalid(parsed.error().message);
  Url proxy = std::move(*parsed);
  const std::string_view schemePort = defaultPort(proxy.scheme);
  if (schemePort.empty()) return invalid("unsupported proxy scheme \"" + proxy.scheme + "\"");
  if (!proxy.hasAuthority || proxy.host.empty()) return invalid("no host in proxy address");
  if (proxy.port.empty()) proxy.port = std::string(schemePort);
  // Only the authority matters to a proxy; a path in the value is dropped.
  proxy.path.clear();
  proxy.hasQuery = false;
  proxy.hasFragment = false;
  return proxy.toString();
}

}  // namespace orvek::http
