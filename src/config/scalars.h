// How one YAML scalar of the configuration becomes a value: the typing of
// plain, quoted and tagged scalars, the integer, real and boolean forms that
// the fields accept, and the errors that name the offending value.
//
// Integers take, written plainly, decimal digits (leading zeros stay
// decimal), 0x, 0o or 0b digits, with an optional sign and '_' between
// digits, or a real cut toward zero; reals take the same numbers and .inf and
// -.inf, but not .nan. Booleans take plain true and false and, quoted or not,
// y, yes, on, n, no, off, each in lower, Capitalised or UPPER case. Explicit
// !!int, !!float, !!bool, !!null and !!str tags are honoured. Every error has
// the form "yaml: line N: problem". Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvek::config {

// One scalar as the YAML reader gave it.
struct Scalar {
  std::string value;
  std::string tag;     // expanded ("tag:yaml.org,2002:int"); empty when none
  bool plain = false;  // written without quotes or block indicator
};

// How a field's type is named in an error ("cannot decode ... as a boolean").
inline constexpr std::string_view kAsText = "a text";
inline constexpr std::string_view kAsInteger = "an integer";
inline constexpr std::string_view kAsNumber = "a number";
inline constexpr std::string_view kAsBoolean = "a boolean";

// Null: empty, ~, null, Null or NULL written plainly, or tagged !!null.
[[nodiscard]] bool isNull(const Scalar& s);

// The scalar as the value of the field `key`, found on `line`; `s` is not
// null. Fails with "cannot decode VALUE as an integer for KEY" or "VALUE is
// out of range for KEY ...".
[[nodiscard]] Result<int64_t> decodeInteger(const Scalar& s, size_t line, std::string_view key);
[[nodiscard]] Result<double> decodeReal(const Scalar& s, size_t line, std::string_view key);
[[nodiscard]] Result<bool> decodeBoolean(const Scalar& s, size_t line, std::string_view key);

// A value quoted for an error: escaped so that it stays on one line, and cut
// after 64 bytes ("\"abc\"", "\"aaaa...\"...").
[[nodiscard]] std::string quotedValue(std::string_view v);

// How a scalar is named in an error: "\"abc\"", "quoted \"1\"", "!!int \"x\"".
[[nodiscard]] std::string describe(const Scalar& s);

// "yaml: line N: cannot decode WHAT as AS for KEY".
[[nodiscard]] Error cannotDecode(size_t line, const std::string& what, std::string_view as,
                                 std::string_view key);

}  // namespace orvek::config
