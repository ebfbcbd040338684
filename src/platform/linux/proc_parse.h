// Pure parsers for the text files of /proc and /etc that the Linux reader
// uses. They know nothing of files: each takes the file's contents as a
// string_view and returns values in fixed units (bytes, seconds). The reader
// only joins a root and a path, reads, and calls them.
//
// Integers are parsed with overflow checks: a field that does not fit in 64
// bits is a failed value, never a wrapped one. A malformed line of a
// multi-line file is skipped rather than failing the whole file, so one odd
// entry costs only its own value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/stats_reader.h"

namespace orvek::platform::linux_reader {

// A whole unsigned decimal number (no sign, no blanks); nullopt when empty,
// not all digits, or above 2^64 - 1.
[[nodiscard]] std::optional<uint64_t> parseU64(std::string_view s);

// Splits off the next field of `s` separated by blanks, tabs, carriage
// returns or line breaks, advancing `s` past it. Empty when no field is left.
[[nodiscard]] std::string_view nextField(std::string_view& s);

// Splits off the next line (without its line break), advancing `text`.
[[nodiscard]] std::string_view nextLine(std::string_view& text);

// --- stat ---

// The `btime` line: boot time in seconds since the epoch.
[[nodiscard]] Result<uint64_t> parseBootTime(std::string_view stat);

// The first line, "cpu  user nice system idle iowait irq softirq steal guest
// guest_nice". Kernels older than 2.6.33 print fewer states: the missing
// ones are 0. At least the first four must be present.
[[nodiscard]] Result<CpuTimes> parseCpuTimes(std::string_view stat);

// --- os-release ---

struct OsRelease {
  std::string id;         // ID, lower case, quotes removed
  std::string versionId;  // VERSION_ID, lower case, quotes and white space removed
};

// Missing keys leave their fields empty; this never fails.
[[nodiscard]] OsRelease parseOsRelease(std::string_view text);

// --- meminfo ---

// The keys the reader uses, in bytes; nullopt when absent or unparsable.
struct Meminfo {
  std::optional<uint64_t> memTotalBytes;
  std::optional<uint64_t> memFreeBytes;
  std::optional<uint64_t> memAvailableBytes;  // absent before Linux 3.14
  std::optional<uint64_t> inactiveBytes;
  std::optional<uint64_t> swapTotalBytes;
  std::optional<uint64_t> swapFreeBytes;
};

[[nodiscard]] Meminfo parseMeminfo(std::string_view text);

// Memory in use = total - available, where available is MemAvailable or, on
// kernels without it, MemFree + Inactive. Fails without MemTotal or without
// any way to tell the available memory.
[[nodiscard]] Result<MemoryStats> memoryStats(const Meminfo& mi);
// Fails without SwapTotal or SwapFree. A total of 0 gives 0 percent.
[[nodiscard]] Result<SwapStats> swapStats(const Meminfo& mi);

// --- loadavg ---

[[nodiscard]] Result<LoadAverages> parseLoadavg(std::string_view text);

// --- mountinfo ---

// Decodes the kernel's octal escapes (\040 blank, \011 tab, \012 line break,
// \134 backslash, any \NNN up to \377). A backslash not followed by three
// octal digits stays as it is.
[[nodiscard]] std::string decodeOctalEscapes(std::string_view s);

// One entry per well-formed line, in the file's order: device (the mount
// source), mount point (field 5), type (first field after the lone "-") and
// mount options (field 6), with the escapes decoded.
[[nodiscard]] std::vector<Partition> parseMountinfo(std::string_view text);

// --- statvfs ---

// total = frsize x blocks, free = frsize x bavail, used = frsize x (blocks -
// bfree); percent = used / (used + free) x 100, or 0. Fails when a product
// does not fit in 64 bits.
[[nodiscard]] Result<DiskUsage> diskUsageFromBlocks(uint64_t frsize, uint64_t blocks, uint64_t bfree,
                                                    uint64_t bavail);

// --- net/dev ---

// One entry per interface line, in the file's order. The name is what
// precedes the colon, leading blanks trimmed; receive bytes and packets are
// fields 1 and 2 after it, transmit bytes and packets fields 9 and 10. A
// counter that is missing or does not parse is 0.
[[nodiscard]] std::vector<NetCounters> parseNetDev(std::string_view text);

// --- net/tcp, net/tcp6 ---

// Appends the inode (field 10) of every socket row whose inode is not 0,
// whatever its state. The header line is skipped.
void appendTcpInodes(std::string_view text, std::vector<uint64_t>& out);

// The inode of a descriptor link that reads "socket:[N]"; nullopt otherwise.
[[nodiscard]] std::optional<uint64_t> parseSocketLink(std::string_view link);

}  // namespace orvek::platform::linux_reader
