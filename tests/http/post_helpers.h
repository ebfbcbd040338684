// What the HTTP tests send: one small JSON POST to a server's
// /agent/heartbeat, with the headers the agent's heartbeat carries.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "base/error.h"
#include "http/http_client.h"

namespace orvek::testing {

// The POST with the settings handed in, or with the process's own (from the
// environment) without them; anything but status 200 fails with
// "status N".
inline Result<void> sendTo(const std::string& apiUrl, http::HttpOptions options) {
  auto req = http::HttpRequest::make("POST", apiUrl + "/agent/heartbeat",
                                     R"({"token":"tok","metricas":"{\"hostname\":\"web-1\"}"})");
  if (!req) return std::unexpected(req.error());
  req->setHeader("Content-Type", "application/json");
  req->setHeader("User-Agent", "orvek-agent/1.0");
  http::HttpClient client(std::move(options));
  auto resp = client.send(*req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 200) return {};
  return fail("status " + std::to_string(resp->status));
}
inline Result<void> sendTo(const std::string& apiUrl) {
  return sendTo(apiUrl, http::environmentHttpOptions(std::chrono::seconds(10)));
}

}  // namespace orvek::testing
