// What the heartbeat tests send to: a configuration for a server.
#pragma once

#include <string>
#include <utility>

#include "config/config.h"

namespace orvek::testing {

inline config::Config configFor(std::string apiUrl, std::string token = "tok") {
  config::Config cfg;
  cfg.APIURL = std::move(apiUrl);
  cfg.Token = std::move(token);
  return cfg;
}

}  // namespace orvek::testing
