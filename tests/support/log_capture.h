// Catches the logger's entries in memory for the life of the object.
//
// The constructor hands the capture to the logger as its sink and the
// destructor gives the previous sink back, so captures nest. Entries are
// kept whole, as the logger built them (prefix and line break included).
// Reading is safe while other threads log.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace orvek::testing {

class LogCapture final : public orvek::logging::LogSink {
 public:
  LogCapture() : previous_(orvek::logging::setLogSink(this)) {}
  ~LogCapture() override { orvek::logging::setLogSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void write(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(entry);
  }

  // Every entry so far, in order.
  [[nodiscard]] std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // The entries joined, as a reader of standard error would see them.
  [[nodiscard]] std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const std::string& e : entries_) out += e;
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  orvek::logging::LogSink* previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace orvek::testing
