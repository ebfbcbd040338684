// Placeholder: replaced by the real process reader.
#include "platform/linux/linux_reader.h"

namespace orvek::platform::linux_reader {

Result<std::vector<ProcessHandle>> LinuxReader::processes() { return fail("not implemented"); }
Result<std::string> LinuxReader::processName(ProcessHandle&) { return fail("not implemented"); }
Result<uint64_t> LinuxReader::processResidentBytes(ProcessHandle&) { return fail("not implemented"); }
Result<double> LinuxReader::processCpuPercent(ProcessHandle&) { return fail("not implemented"); }

}  // namespace orvek::platform::linux_reader
