/*
 * Joins a context and an errno value's text into an Error.
 */
#include "platform/error.h"

#include <cstring>

namespace orvek::platform {

Error posixError(std::string_view context, int err) {
  std::string text(context);
  text += ": ";
  // Copied at once: a later strerror call may overwrite its buffer.
  text += std::strerror(err);
  return Error(std::move(text));
}

}  // namespace orvek::platform
