/*
 * Asks the libcurl in use at run time, not its headers, for its version record and copies the
 * strings into a list ordered by the add calls.
 */
#include "http/libraries.h"

#include <curl/curl.h>

namespace orvek::http {

std::vector<LinkedLibrary> linkedLibraries() {
  // The record is static data owned by libcurl, so it is not freed here.
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::vector<LinkedLibrary> out;
  auto add = [&](std::string_view name, const char* reported) {
    // `name` is only viewed, so it must outlive the list, as the literals below do; `reported` is
    // copied.
    if (reported != nullptr && *reported != '\0') out.push_back(LinkedLibrary{name, reported});
  };
  add("libcurl", curl->version);
  add("TLS", curl->ssl_version);
  add("nghttp2", curl->age >= 3 ? curl->nghttp2_version : nullptr);
  add("c-ares", curl->ares);
  add("zlib", curl->libz_version);
  add("brotli", curl->age >= 5 ? curl->brotli_version : nullptr);
  add("zstd", curl->age >= 9 ? curl->zstd_version : nullptr);
  add("libidn2", curl->age >= 1 ? curl->libidn : nullptr);
  add("libssh", curl->age >= 3 ? curl->libssh_version : nullptr);
  return out;
}

}  // namespace orvek::http
