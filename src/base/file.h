// Reading whole files, the way /proc must be read: to the end of file,
// never trusting st_size, with O_CLOEXEC, and with a size cap that fails
// the read when hit rather than truncating silently.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace orvek {

inline constexpr size_t kMaxFileBytes = 64u << 20;

// Replaces `out` with the file's contents; reuses out's capacity.
[[nodiscard]] Result<void> readFileInto(const std::string& path, std::string& out,
                                        size_t maxBytes = kMaxFileBytes);
// The same for a descriptor the caller opened (and closes), read from where
// it stands; `path` names it in errors.
[[nodiscard]] Result<void> readFdInto(int fd, const std::string& path, std::string& out,
                                      size_t maxBytes = kMaxFileBytes);
[[nodiscard]] Result<std::string> readFile(const std::string& path, size_t maxBytes = kMaxFileBytes);

}  // namespace orvek
