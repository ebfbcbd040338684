// The process-wide logger: the only global state of the agent.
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
#pragma once

#include <string_view>

namespace orvek::platform {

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

// Sends every later entry to `sink`, or to standard error again when it is
// null, and returns the sink it replaces (null for standard error). The sink
// must stay alive until it is replaced.
LogSink* setLogSink(LogSink* sink);

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes one entry made of an already formatted message.
void logLine(std::string_view message);

}  // namespace orvek::platform
