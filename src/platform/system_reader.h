// The statistics reader of the operating system the agent was built for.
#pragma once

#include <memory>

#include "platform/stats_reader.h"

namespace orvek::platform {

std::unique_ptr<StatsReader> makeSystemReader();

// The build target's names: "linux"; "amd64", "arm64", "386", "arm",
// "riscv64", "ppc64le", "s390x".
const char* targetOS();
const char* targetArch();

}  // namespace orvek::platform
