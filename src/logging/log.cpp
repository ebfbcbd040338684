// The process-wide logger. Each entry is built whole in one buffer (prefix,
// message, line break) and handed to the sink under a mutex, so entries from
// different threads never interleave and a reader of the stream sees every
// entry as one piece.
#include "logging/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace orvek::logging {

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

// Whether descriptor 2 is the journal's stream; asked once, under
// logMutex() at the first entry that goes to standard error.
bool standardErrorIsJournal() {
  static const bool journal = [] {
    const char* value = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (value == nullptr || ::fstat(STDERR_FILENO, &st) != 0) return false;
    return namesJournalStream(value, st.st_dev, st.st_ino);
  }();
  return journal;
}

// "2024/05/06 07:08:09 " in local time.
void appendPrefix(std::string& out) {
  const std::string now = localTimeText(std::time(nullptr));
  if (now.empty()) return;
  out += now;
  out += ' ';
}

}  // namespace

std::string localTimeText(std::time_t t) {
  std::tm local{};
  char buf[32];
  size_t n = 0;
  if (localtime_r(&t, &local) != nullptr) n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buf, n);
}

namespace {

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

// Hands the entry to the sink; errno is left as it was. The priority
// reaches standard error only when it is the journal.
void writeEntry(const std::string& entry, LogPriority priority) {
  const int savedErrno = errno;
  {
    std::lock_guard<std::mutex> lock(logMutex());
    if (gSink != nullptr)
      gSink->write(entry);
    else if (standardErrorIsJournal())
      standardError().write(withJournalPriority(entry, priority));
    else
      standardError().write(entry);
  }
  errno = savedErrno;
}

// A line break ends every entry, added only when the message lacks one.
void finishEntry(std::string& entry) {
  if (entry.empty() || entry.back() != '\n') entry += '\n';
}

void logv(const char* fmt, va_list ap, bool fatal) {
  std::string entry;
  entry.reserve(128);
  appendPrefix(entry);
  const size_t messageStart = entry.size();
  appendFormatted(entry, fmt, ap);
  const LogPriority priority = messagePriority(std::string_view(entry).substr(messageStart), fatal);
  finishEntry(entry);
  writeEntry(entry, priority);
}

}  // namespace

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logv(fmt, ap, false);
  va_end(ap);
}

// exit (not _exit) so that stdio buffers are flushed and atexit handlers run
// before the process ends.
void fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logv(fmt, ap, true);
  va_end(ap);
  std::exit(1);
}

void logLine(std::string_view message) {
  std::string entry;
  entry.reserve(24 + message.size());
  appendPrefix(entry);
  entry += message;
  finishEntry(entry);
  writeEntry(entry, messagePriority(message, false));
}

LogPriority messagePriority(std::string_view message, bool fatal) {
  if (fatal || message.starts_with("❌")) return LogPriority::kError;
  if (message.starts_with("⚠️")) return LogPriority::kWarning;
  return LogPriority::kInfo;
}

bool namesJournalStream(std::string_view value, dev_t device, ino_t inode) {
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  // Digits only on both sides, nothing before or after them.
  auto number = [](std::string_view digits, auto& out) {
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  unsigned long long dev = 0, ino = 0;
  return number(value.substr(0, colon), dev) && number(value.substr(colon + 1), ino) &&
         dev == static_cast<unsigned long long>(device) && ino == static_cast<unsigned long long>(inode);
}

std::string withJournalPriority(std::string_view entry, LogPriority priority) {
  const char tag[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
  std::string out;
  out.reserve(entry.size() + sizeof tag);
  size_t start = 0;
  while (start < entry.size()) {
    size_t end = entry.find('\n', start);
    end = end == std::string_view::npos ? entry.size() : end + 1;
    out.append(tag, sizeof tag);
    out.append(entry.substr(start, end - start));
    start = end;
  }
  return out;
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

}  // namespace orvek::logging
