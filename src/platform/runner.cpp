// Placeholder: replaced by the real runner.
#include "platform/runner.h"

namespace orvek::platform {

Result<void> runProgram(const std::string&, const std::vector<std::string>&) { return fail("not implemented"); }
Result<std::string> lookPath(const std::string&, const std::string&) { return fail("not implemented"); }

}  // namespace orvek::platform
