// Whether the resolver's configuration file changed.
//
// The resolver built into a static agent reads /etc/resolv.conf once, when a
// transfer handle is made, and keeps what it read for the life of the
// handle. A kept handle would therefore go on asking the name servers of
// the file as it was (a host whose DHCP lease, VPN or network manager
// rewrites the file would see every new connection resolved by a server it
// left). The connection pool compares the file's identity before it hands a
// kept handle out or takes one back, and drops its handles when the file
// changed (connection_pool.h).
//
// The identity is what stat(2) says of the file after following links: the
// device and inode (a file replaced by a rename), the modification time and
// the size (a file rewritten in place), or that it is missing. A rewrite in
// place to the same size within one tick of the file system's clock goes
// unseen.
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
