// Error values shared by every module.
//
// An Error is a message that may wrap a lower one: the outer text first, then
// ": " and the inner text, the way every error text of the agent is built.
// Operations that can fail return Result<T> (std::expected<T, Error>); nothing
// throws across a module boundary.
//
// Beside its text an Error keeps its cause: the errno of the system call that
// failed (0 when no system call did) and a small code for the kinds of failure
// that callers tell apart. Callers branch on those, never on the text, which
// is meant for people. wrap() keeps the inner cause, so an error keeps it all
// the way up. An Error without a cause of its own has code kOther.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orvek {

enum class ErrorCode : uint8_t {
  kOther,     // any failure callers do not tell apart
  kNotFound,  // what was asked for does not exist (ENOENT)
  kTimedOut,  // a time limit passed before an answer came (ETIMEDOUT, or the agent's own limits)
};

// The code of a system error: kNotFound for ENOENT, kTimedOut for ETIMEDOUT,
// kOther for any other value (0 included).
[[nodiscard]] ErrorCode errorCodeOf(int err);

class Error {
 public:
  // The text, public because callers build on it ("outer: inner").
  std::string message;

  Error() = default;
  explicit Error(std::string msg, ErrorCode code = ErrorCode::kOther)
      : message(std::move(msg)), code_(code) {}

  // An error with the cause `err` (an errno value); the text is used as given.
  [[nodiscard]] static Error fromErrno(std::string msg, int err) {
    Error e(std::move(msg), errorCodeOf(err));
    e.errnum_ = err;
    return e;
  }

  [[nodiscard]] ErrorCode code() const { return code_; }
  // The errno of the failed system call; 0 when the failure was no system call's.
  [[nodiscard]] int errnum() const { return errnum_; }
  [[nodiscard]] bool isNotFound() const { return code_ == ErrorCode::kNotFound; }
  [[nodiscard]] bool isTimedOut() const { return code_ == ErrorCode::kTimedOut; }

  // "outer: inner", with the inner error's cause.
  [[nodiscard]] Error wrap(std::string_view outer) const {
    std::string text(outer);
    text += ": ";
    text += message;
    Error e(std::move(text), code_);
    e.errnum_ = errnum_;
    return e;
  }

 private:
  ErrorCode code_ = ErrorCode::kOther;
  int errnum_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

// The one place where a failing system call becomes a message naming what
// failed: "open /proc/1/stat: No such file or directory". The error keeps
// `err` as its cause.
[[nodiscard]] Error posixError(std::string_view context, int err);

[[nodiscard]] inline std::unexpected<Error> fail(std::string msg, ErrorCode code = ErrorCode::kOther) {
  return std::unexpected(Error(std::move(msg), code));
}

}  // namespace orvek
