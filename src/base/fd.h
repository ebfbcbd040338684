// A descriptor owned for the length of a scope: closed when the owner goes.
// A negative value owns nothing, so the result of a failed open(2) can be
// taken as it is and checked with get().
#pragma once

#include <unistd.h>

namespace orvek {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace orvek
