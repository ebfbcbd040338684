// The process-wide logger: the only global state of the agent.
//
// Every entry goes to standard error in one write(2): the local date and
// time ("2024/05/06 07:08:09 "), then the message, then a line break when the
// message lacks one. A message with line breaks carries the prefix on its
// first line only. A write that fails is ignored. fatalf writes the same way
// and ends the process with exit status 1. Safe to call from any thread.
#pragma once

#include <string_view>

namespace orvek::platform {

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes one entry made of an already formatted message.
void logLine(std::string_view message);

// Sends entries to another descriptor (tests); -1 restores standard error.
void setLogFd(int fd);

}  // namespace orvek::platform
