// The process-wide logger.
//
// Every entry is built whole: the local date and time ("2024/05/06
// 07:08:09 "), then the message, then a line break when the message lacks
// one. A message with line breaks carries the prefix on its first line only.
// The entry goes, in one piece, to the logger's sink, under a lock held for
// that one entry, so entries from different threads never interleave and a
// sink is never called twice at once. errno is the same after a call as
// before it. fatalf logs the same way and ends the process with exit status 1.
// Safe to call from any thread.
//
// The sink is standard error unless another one is handed in with
// setLogSink: FdLogSink on descriptor 2, one write(2) per entry.
//
// When standard error is the systemd journal (JOURNAL_STREAM names the
// device and inode of descriptor 2), every line of an entry written there
// begins with the journal's priority prefix ("<4>"), which journald strips
// and keeps as the line's priority: warnings and failures can then be
// filtered (journalctl -p warning). The check is made once, at the first
// entry. On a terminal, a file or a pipe the entries are unchanged, byte for
// byte, and a sink handed in with setLogSink always gets them unchanged.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

namespace orvek::logging {

// Where entries go. write() receives one whole entry, line break included.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view entry) = 0;
};

// Writes each entry to a descriptor the caller keeps open: one write(2),
// continued after a short write and retried when interrupted; any other
// failure drops the rest of the entry, since there is nowhere left to
// report it.
class FdLogSink final : public LogSink {
 public:
  explicit FdLogSink(int fd) : fd_(fd) {}
  void write(std::string_view entry) override;

 private:
  int fd_;
};

// Journal priorities, as syslog numbers them.
enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6 };

// The priority of a message: error for a fatal one and for a failure marked
// "❌", warning for one marked "⚠️", info for every other. Pure.
[[nodiscard]] LogPriority messagePriority(std::string_view message, bool fatal);

// Whether JOURNAL_STREAM's value ("DEVICE:INODE", both in decimal) names
// the stream with this device and inode. A value of any other form names
// nothing. Pure.
[[nodiscard]] bool namesJournalStream(std::string_view journalStream, dev_t device, ino_t inode);

// The entry with "<N>" ahead of each of its lines. Pure.
[[nodiscard]] std::string withJournalPriority(std::string_view entry, LogPriority priority);

// Sends every later entry to `sink`, or to standard error again when it is
// null, and returns the sink it replaces (null for standard error). The sink
// must stay alive until it is replaced.
LogSink* setLogSink(LogSink* sink);

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "2024/05/06 07:08:09": `t` in local time, as the prefix of every entry
// shows it; empty when the time cannot be converted.
[[nodiscard]] std::string localTimeText(std::time_t t);

// Writes one entry made of an already formatted message.
void logLine(std::string_view message);

}  // namespace orvek::logging
