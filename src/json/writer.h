// The JSON writer, written by hand because the server compares the text
// byte for byte.
//
// Texts, reals and integers are appended to a caller-owned string, and
// Writer lays out objects and lists on top of them: keys in the order they
// are written, no white space, no key left out. indent() re-lays a compact
// text with a line break and two blanks per level after '{', '[' and ',', a
// line break before '}' and ']', and one blank after ':'. Reals are the
// shortest text that reads back as the same double, positional between
// 1e-6 and 1e21 and in exponent form outside. Pure; safe from any thread.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvek::json {

// Appends s as a JSON string: \" \\ \b \f \n \r \t, \u00XX for the other
// control bytes, \u003c \u003e \u0026 for < > &, \u2028 and \u2029, and
// \ufffd for every byte that does not begin a valid UTF-8 sequence.
void appendString(std::string& out, std::string_view s);

// Appends a real; fails for NaN and infinities.
[[nodiscard]] Result<void> appendReal(std::string& out, double v);

// Appends an integer in decimal.
template <typename Int>
void appendInt(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(buf, end);
}

// Re-indents a compact JSON text by the rules above.
[[nodiscard]] std::string indent(std::string_view compact);

// Objects and lists, written straight into `out`. Keys are fixed ASCII
// names, written as they are. Writing goes on past a real that cannot be
// written, and error() then holds the first such failure.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void key(std::string_view k);
  // '{' or '[', and '}' or ']'.
  void open(char c) {
    out_ += c;
    needComma_ = false;
  }
  void close(char c) {
    out_ += c;
    needComma_ = true;
  }
  // Before each element of a list.
  void separate() {
    if (needComma_) out_ += ',';
    needComma_ = false;
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    appendString(out_, v);
    needComma_ = true;
  }
  template <typename Int>
  void integer(std::string_view k, Int v) {
    key(k);
    appendInt(out_, v);
    needComma_ = true;
  }
  void real(std::string_view k, double v);
  void null(std::string_view k) {
    key(k);
    out_ += "null";
    needComma_ = true;
  }
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

 private:
  std::string& out_;
  bool needComma_ = false;
  std::optional<Error> error_;
};

}  // namespace orvek::json
