// Outside text made safe for one log line.
//
// logText(s) returns s with every control character, the bytes below 0x20
// and 0x7F, written as an escape: "\n", "\r" and "\t" for those three, and
// "\xHH" (two lower-case hex digits) for the others, so "\x1b" for ESC. All
// other bytes, the backslash and bytes above 0x7F included, stay as they
// are, so ordinary names and texts print unchanged. It is meant for text the
// agent does not write itself (a process name, an error text that quotes a
// server's or a file's bytes, a configured URL) before it goes into a log
// line: such text can then neither break the line nor drive a terminal. The
// JSON record escapes by its own rules and does not use this. Pure; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvek::logging {

[[nodiscard]] std::string logText(std::string_view s);

}  // namespace orvek::logging
