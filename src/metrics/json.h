// The metrics record's JSON text, on the general writer (json/writer.h):
// keys in field order, no key left out, and a list to which nothing was
// appended written as null.
#pragma once

#include <string>

#include "base/error.h"
#include "metrics/metricas.h"

namespace orvek::metrics {

// The record's compact and indented JSON text. Fails only when a real is
// not finite.
[[nodiscard]] Result<std::string> toJson(const Metricas& m);
[[nodiscard]] Result<std::string> toJsonIndented(const Metricas& m);

}  // namespace orvek::metrics
