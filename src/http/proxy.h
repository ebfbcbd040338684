// Which proxy, if any, carries a request: HTTP_PROXY for http URLs and
// HTTPS_PROXY for https ones (each also under its lower-case name, the
// upper-case one winning), except for the hosts that NO_PROXY lists and those
// that can only name this machine (localhost, 127.0.0.0/8, ::1), which are
// reached directly. A proxy value without a scheme is an http proxy. The
// settings are read from the environment once per process; the decision
// functions are pure, and environmentProxySettings is safe from any thread.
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
