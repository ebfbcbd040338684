// Placeholder: replaced by the real parser.
#include "main/options.h"

namespace orvek::agent {
ParseOutcome parseOptions(const std::vector<std::string>&) { return {}; }
std::string usageText(const std::string&) { return {}; }
}  // namespace orvek::agent
