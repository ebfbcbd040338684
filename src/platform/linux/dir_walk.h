// A getdents64 loop over a caller's buffer, so that walking the proc root or
// a descriptor folder by descriptor allocates nothing per entry.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "base/fd.h"

namespace orvek::platform::linux_reader {

inline constexpr size_t kDirBufBytes = 32 * 1024;

// The largest record getdents64 writes: its header and a name of NAME_MAX
// bytes with its NUL, rounded up to 8.
inline constexpr size_t kMaxDirentBytes = (offsetof(dirent64, d_name) + 256 + 7) / 8 * 8;

// Calls fn(name, type) for every entry of the directory open at dirfd, with
// getdents64 into buf, until fn returns false. Returns false when reading
// the directory failed part way (errno tells why; a process that exited,
// say), true otherwise.
//
// With `shortReadEnds`, a call that leaves room for another record ends the
// walk without the call that would return 0: the proc file system (like
// the local ones fixtures live on) fills the buffer while entries remain.
// The descriptor walk, one folder per process, uses it.
template <typename Fn>
bool forEachEntry(int dirfd, char* buf, size_t cap, Fn&& fn, bool shortReadEnds = false) {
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
    if (shortReadEnds && static_cast<size_t>(n) + kMaxDirentBytes <= cap) return true;
  }
}

}  // namespace orvek::platform::linux_reader
