// Placeholder: replaced by the real writer.
#include "metrics/json.h"

namespace orvek::metrics {
void appendJsonString(std::string& out, std::string_view s) { out += '"'; out += s; out += '"'; }
platform::Result<void> appendJsonReal(std::string& out, double v) { out += std::to_string(v); return {}; }
platform::Result<std::string> toJson(const Metricas&) { return std::string("{}"); }
platform::Result<std::string> toJsonIndented(const Metricas&) { return std::string("{}"); }
std::string indentJson(std::string_view compact) { return std::string(compact); }
}  // namespace orvek::metrics
