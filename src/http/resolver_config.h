// Whether the resolver's configuration file changed. Its identity is what
// stat(2) says of it after following links: device and inode, modification
// time and size, or that it is missing. The connection pool compares it so
// that a rewritten /etc/resolv.conf reaches the next connection; a rewrite in
// place to the same size within one tick of the file system's clock goes
// unseen. Reads only the file's metadata; any thread.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

namespace orvek::http {

inline constexpr const char* kResolverConfigPath = "/etc/resolv.conf";

struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  off_t size = 0;

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.size == b.size;
  }
};

// The identity of `path` now; "missing" when it cannot be stat'ed.
[[nodiscard]] FileIdentity fileIdentity(const std::string& path);

}  // namespace orvek::http
