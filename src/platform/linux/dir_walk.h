// Small helpers of the Linux reader for walking directories by descriptor:
// an owned descriptor and a getdents64 loop over a caller's buffer, so that
// walking the proc root or a descriptor folder allocates nothing per entry.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace orvek::platform::linux_reader {

inline constexpr size_t kDirBufBytes = 32 * 1024;

// Owns a descriptor for the length of a scope.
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

// Calls fn(name, type) for every entry of the directory open at dirfd, with
// getdents64 into buf, until fn returns false. Returns false when reading
// the directory failed part way (errno tells why; a process that exited,
// say), true otherwise.
template <typename Fn>
bool forEachEntry(int dirfd, char* buf, size_t cap, Fn&& fn) {
  for (;;) {
    ssize_t n = ::getdents64(dirfd, buf, cap);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + off);
      if (!fn(d->d_name, d->d_type)) return true;
      off += d->d_reclen;
    }
  }
}

}  // namespace orvek::platform::linux_reader
