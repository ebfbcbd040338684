#include "logging/log_text.h"

#include "base/ascii.h"

namespace orvek::logging {

std::string logText(std::string_view s) {
  size_t controls = 0;
  for (unsigned char c : s) controls += ascii::isControl(c) ? 1 : 0;
  // The common case, a text without control characters, is one copy.
  if (controls == 0) return std::string(s);

  std::string out;
  out.reserve(s.size() + 3 * controls);
  for (unsigned char c : s) {
    if (!ascii::isControl(c)) {
      out += static_cast<char>(c);
      continue;
    }
    ascii::appendControlEscape(out, c);
  }
  return out;
}

}  // namespace orvek::logging
