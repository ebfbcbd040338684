/*
 * Builds Errors from errno values: posixError joins the context and strerror's text, and
 * errorCodeOf, reached through Error::fromErrno, sets the code callers branch on.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace orvek {

ErrorCode errorCodeOf(int err) {
  switch (err) {
    case ENOENT:
      return ErrorCode::kNotFound;
    case ETIMEDOUT:
      return ErrorCode::kTimedOut;
    default:
      return ErrorCode::kOther;
  }
}

Error posixError(std::string_view context, int err) {
  std::string text(context);
  text += ": ";
  text += std::strerror(err);
  return Error::fromErrno(std::move(text), err);
}

}  // namespace orvek
