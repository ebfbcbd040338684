// Which proxy, if any, carries a request.
//
// The settings come from the environment, read once per process on first use:
// HTTP_PROXY for http URLs and HTTPS_PROXY for https URLs, each also under its
// lower-case name, the upper-case one winning when both are set and not
// empty; NO_PROXY (or no_proxy) lists, separated by commas, the hosts reached
// directly: a name covers itself and its sub-domains, ".name" (or "*.name")
// only the sub-domains, an IP address or a CIDR range covers those addresses,
// and any entry but a range may carry ":port" to cover that port only; "*"
// covers every host. Hosts that can only name this machine are always
// reached directly: localhost and its sub-domains, 127.0.0.0/8 in any numeric
// form ("127.1", "2130706433", "0x7f.1"), ::1 in any spelling and
// ::ffff:127.0.0.0/104, each also with percent escapes or one trailing dot.
// A proxy value without a scheme is an http proxy. The decision functions
// are pure; environmentProxySettings is safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/url.h"

namespace orvek::http {

struct ProxySettings {
  std::string httpProxy;   // for http URLs
  std::string httpsProxy;  // for https URLs
  std::string noProxy;     // the hosts reached directly
};

// Reads the variables through `lookup` (getenv's contract: null when unset).
[[nodiscard]] ProxySettings proxySettingsFrom(const std::function<const char*(const char*)>& lookup);

// The process's settings, read from the environment at the first call.
[[nodiscard]] ProxySettings environmentProxySettings();

// Whether a request to host:port goes through the proxy under `noProxy`.
// `host` is a name or an IP address without brackets; `port` is decimal.
[[nodiscard]] bool useProxy(std::string_view noProxy, std::string_view host, std::string_view port);

// The proxy for `target` as a URL with its scheme and port written out
// ("http://proxy.example:80"), or empty for a direct connection. Fails with
// "invalid proxy address \"VALUE\": reason" (password shown as "***").
[[nodiscard]] Result<std::string> proxyFor(const ProxySettings& settings, const Url& target);

}  // namespace orvek::http
