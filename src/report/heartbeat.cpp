/*
 * Builds the JSON body of one report, posts it and turns the HTTP outcome into a Result. Both
 * sendHeartbeat overloads end in sendHeartbeatText: the short one supplies the environment's
 * settings, the longer one serialises the record first. Nothing is kept here between calls.
 */
#include "report/heartbeat.h"

#include <chrono>

#include "json/writer.h"
#include "metrics/json.h"

namespace orvek::report {

namespace {

constexpr std::string_view kHeartbeatPath = "/agent/heartbeat";

}  // namespace

std::string encodeHeartbeat(const HeartbeatRequest& req) {
  std::string out;
  // The fixed text takes 45 bytes with all three fields, their quotes included. Escaping the
  // quotes inside the record can outgrow the reserve, which costs only a reallocation.
  out.reserve(req.Metricas.size() + req.Token.size() + req.ReniceAction.size() + 64);
  out += "{\"token\":";
  json::appendString(out, req.Token);
  out += ",\"metricas\":";
  json::appendString(out, req.Metricas);
  if (!req.ReniceAction.empty()) {
    out += ",\"renice_action\":";
    json::appendString(out, req.ReniceAction);
  }
  out += '}';
  return out;
}

Result<void> sendHeartbeat(const config::Config& cfg, const metrics::Metricas& m,
                           const std::string& reniceAction) {
  return sendHeartbeat(cfg, m, reniceAction, http::environmentHttpOptions(kHeartbeatTimeout));
}

Result<void> sendHeartbeat(const config::Config& cfg, const metrics::Metricas& m,
                           const std::string& reniceAction, http::HttpOptions http, HeartbeatAnswer* answer) {
  auto metJSON = metrics::toJson(m);
  // A record that cannot be serialised ends the call before any request is made, leaving `answer`
  // untouched.
  if (!metJSON) return std::unexpected(metJSON.error());
  return sendHeartbeatText(cfg, std::move(*metJSON), reniceAction, std::move(http), answer);
}

Result<void> sendHeartbeatText(const config::Config& cfg, std::string metricasJson,
                               const std::string& reniceAction, http::HttpOptions http,
                               HeartbeatAnswer* answer) {
  const HeartbeatRequest payload{cfg.Token, std::move(metricasJson), reniceAction};
  std::string body = encodeHeartbeat(payload);
  std::string url = cfg.APIURL;
  url += kHeartbeatPath;

  auto req = http::HttpRequest::make("POST", url, std::move(body));
  if (!req) return std::unexpected(req.error());
  req->setHeader("Content-Type", "application/json");
  req->setHeader("User-Agent", "orvek-agent/1.0");

  http::HttpClient client(std::move(http));
  auto resp = client.send(*req);
  if (!resp) return std::unexpected(resp.error());
  // Filled before the status is judged, so a caller can read a 503 and its Retry-After although
  // the result is an error.
  if (answer != nullptr) *answer = HeartbeatAnswer{resp->status, std::move(resp->retryAfter)};
  // Other 2xx codes fail too: 204 gives "API respondió 204".
  if (resp->status == 200) return {};
  return fail("API respondió " + std::to_string(resp->status));
}

}  // namespace orvek::report
