// Error values shared by every module.
//
// An Error is a message that may wrap a lower one: the outer text first, then
// ": " and the inner text, the way every error text of the agent is built.
// Operations that can fail return Result<T> (std::expected<T, Error>); nothing
// throws across a module boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orvek::platform {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  // "outer: inner".
  [[nodiscard]] Error wrap(std::string_view outer) const {
    std::string text(outer);
    text += ": ";
    text += message;
    return Error(std::move(text));
  }
};

template <typename T>
using Result = std::expected<T, Error>;

// The one place where a failing system call becomes a message naming what
// failed: "open /proc/1/stat: No such file or directory".
[[nodiscard]] Error posixError(std::string_view context, int err);

[[nodiscard]] inline std::unexpected<Error> fail(std::string msg) {
  return std::unexpected(Error(std::move(msg)));
}

}  // namespace orvek::platform
