// Pure parsers for the per-process files of /proc: PID/stat, PID/statm,
// PID/comm, PID/cmdline, and the proc root's uptime. They take a file's
// contents and know nothing of files; the Linux reader reads and calls them.
//
// PID/stat holds the process's short name between parentheses, and that name
// may itself hold blanks, parentheses and line breaks: the fields after it
// are taken from after the last ")" of the line, never by counting blanks
// from the start. Numbers are parsed with overflow checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvek::platform::linux_reader {

// A short name of this length or more may have been cut by the kernel, so the
// command line is read for the full name.
inline constexpr size_t kCommMayBeCut = 15;

// A directory name of the proc root as a process identifier: decimal digits
// only, above 0 and within signed 32 bits; nullopt for anything else.
[[nodiscard]] std::optional<int32_t> parsePidName(std::string_view name);

// The values of PID/stat the reader uses, in the kernel's units.
struct ProcStat {
  std::string_view comm;        // the short name, between the first "(" and the last ")"
  uint64_t utimeTicks = 0;      // field 14
  uint64_t stimeTicks = 0;      // field 15
  uint64_t startTimeTicks = 0;  // field 22, since boot
};

// Fails when the parentheses are missing, a field up to 24 is missing, or
// field 14, 15, 22 or 24 (resident pages, which PID/statm gives the reader)
// is not a number. `comm` points into `text`.
[[nodiscard]] Result<ProcStat> parseProcStat(std::string_view text);

// PID/statm: the second field, resident pages.
[[nodiscard]] Result<uint64_t> parseStatmResidentPages(std::string_view text);

// PID/comm less its trailing line break (only that one byte is removed).
[[nodiscard]] std::string_view parseComm(std::string_view text);

// The longest process name reported: the longest file name there is, so no
// real program's name is longer. A process chooses its own argv[0], and that
// may run to 128 KiB.
inline constexpr size_t kMaxProcessName = 255;

// The longest first argument the reader reads. The kernel takes no single
// argument longer than 128 KiB (its NUL included) at exec; only a process
// that rewrites its command line in place can show a longer one, and it is
// taken as ending here.
inline constexpr size_t kMaxFirstArgument = 128 * 1024;

// A name cut to at most kMaxProcessName bytes. A cut that would split a
// UTF-8 sequence is moved back to the sequence's first byte, so the cut
// never makes an invalid character of its own; other bytes, valid UTF-8 or
// not, are left as they are.
[[nodiscard]] std::string_view capProcessName(std::string_view name);

// The name of a process whose short name may have been cut, from the
// contents of its PID/cmdline, read piece by piece in constant memory: the
// first argument runs to the first NUL (the whole content when there is
// none); when it is not empty its last path element (what follows the final
// "/"), cut by capProcessName, is the name, else the short name is. Of the
// path element being read it keeps only the bytes the cut can need. Feed
// the pieces in order until add() says the first argument has ended (or the
// content does), then ask for the name.
class CommandLineName {
 public:
  // Takes the next piece; true once a NUL has ended the first argument, after
  // which further pieces are ignored.
  bool add(std::string_view piece);
  // The name for all the pieces added, joined.
  [[nodiscard]] std::string name(std::string_view shortName) const;

 private:
  std::string element_;   // the first bytes of the last path element so far
  bool started_ = false;  // the first argument is not empty
  bool ended_ = false;
};

// The first field of the proc root's uptime: seconds since boot.
[[nodiscard]] Result<double> parseUptimeSeconds(std::string_view text);

// 100 x processor seconds used / seconds since the process started; 0 when
// that elapsed time is not above 0.
[[nodiscard]] double lifetimeCpuPercent(uint64_t cpuTicks, uint64_t startTimeTicks, double uptimeSeconds,
                                        long ticksPerSecond);

}  // namespace orvek::platform::linux_reader
