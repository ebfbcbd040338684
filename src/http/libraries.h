// The libraries that the HTTP client runs on, as they name themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvek::http {

struct LinkedLibrary {
  std::string_view name;  // the name to show where `reported` does not carry one
  std::string reported;   // "version" or "name/version"
};

// libcurl, its TLS library and the other libraries built into it, in that
// order; one that libcurl does not report is left out.
[[nodiscard]] std::vector<LinkedLibrary> linkedLibraries();

}  // namespace orvek::http
