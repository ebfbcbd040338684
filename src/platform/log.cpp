// The process-wide logger. Each entry is built whole in one buffer (prefix,
// message, line break) and handed to the sink under a mutex, so entries from
// different threads never interleave and a reader of the stream sees every
// entry as one piece.
#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace orvek::platform {

namespace {

std::mutex& logMutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: usable during exit
  return *m;
}

FdLogSink& standardError() {
  static FdLogSink* sink = new FdLogSink(STDERR_FILENO);  // never destroyed: usable during exit
  return *sink;
}

LogSink* gSink = nullptr;  // null: standard error; guarded by logMutex()

// "2024/05/06 07:08:09 " in local time.
void appendPrefix(std::string& out) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char buf[32];
  size_t n = 0;
  if (localtime_r(&now, &local) != nullptr) n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  out.append(buf, n);
}

// Formats into out after what it already holds.
void appendFormatted(std::string& out, const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  const size_t start = out.size();
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
  } else {
    out.resize(start + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + start, static_cast<size_t>(n) + 1, fmt, again);
    out.resize(start + static_cast<size_t>(n));
  }
  va_end(again);
}

// Hands the entry to the sink; errno is left as it was.
void writeEntry(const std::string& entry) {
  const int savedErrno = errno;
  {
    std::lock_guard<std::mutex> lock(logMutex());
    (gSink != nullptr ? *gSink : standardError()).write(entry);
  }
  errno = savedErrno;
}

// A line break ends every entry, added only when the message lacks one.
void finishEntry(std::string& entry) {
  if (entry.empty() || entry.back() != '\n') entry += '\n';
}

void logv(const char* fmt, va_list ap) {
  std::string entry;
  entry.reserve(128);
  appendPrefix(entry);
  appendFormatted(entry, fmt, ap);
  finishEntry(entry);
  writeEntry(entry);
}

}  // namespace

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logv(fmt, ap);
  va_end(ap);
}

// exit (not _exit) so that stdio buffers are flushed and atexit handlers run
// before the process ends.
void fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logv(fmt, ap);
  va_end(ap);
  std::exit(1);
}

void logLine(std::string_view message) {
  std::string entry;
  entry.reserve(24 + message.size());
  appendPrefix(entry);
  entry += message;
  finishEntry(entry);
  writeEntry(entry);
}

void FdLogSink::write(std::string_view entry) {
  const char* p = entry.data();
  size_t left = entry.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

LogSink* setLogSink(LogSink* sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  LogSink* previous = gSink;
  gSink = sink;
  return previous;
}

}  // namespace orvek::platform
