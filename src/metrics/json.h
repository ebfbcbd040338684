// The JSON writer of the metrics record and of the heartbeat body.
//
// Written by hand because the server compares the text byte for byte: keys
// in declaration order, shortest round-trip reals (positional between 1e-6
// and 1e21, exponent form outside), absent lists as null, and the string
// escapes below. Compact output has no white space outside strings; indented
// output adds a line break and two blanks per level after '{', '[' and ',',
// a line break before '}' and ']', and one blank after ':'.
#pragma once

#include <string>
#include <string_view>

#include "metrics/metricas.h"
#include "platform/error.h"

namespace orvek::metrics {

// Appends s as a JSON string: \" \\ \b \f \n \r \t, \u00XX for the other
// control bytes, \u003c \u003e \u0026 for < > &, \u2028 and \u2029, and
// \ufffd for every byte that does not begin a valid UTF-8 sequence.
void appendJsonString(std::string& out, std::string_view s);

// Appends a real; fails for NaN and infinities.
[[nodiscard]] platform::Result<void> appendJsonReal(std::string& out, double v);

// The record's JSON text. Fails only when a real is not finite.
[[nodiscard]] platform::Result<std::string> toJson(const Metricas& m);
[[nodiscard]] platform::Result<std::string> toJsonIndented(const Metricas& m);

// Re-indents a compact JSON text by the rules above.
[[nodiscard]] std::string indentJson(std::string_view compact);

}  // namespace orvek::metrics
