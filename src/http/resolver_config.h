// The resolver's files, seen from outside: whether /etc/resolv.conf changed
// (its identity: device, inode, modification time and size, or missing),
// and whether each file the resolver reads is fit to be read at all
// (missing, or a regular file of a sane size). The connection pool compares
// the identity so that a rewritten file reaches the next connection; a
// rewrite in place to the same size within one tick of the file system's
// clock goes unseen. Both only stat(2) the files, following links, and never
// open them; any thread.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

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

// A file that the resolver reads, and the most bytes it is given.
struct ResolverFile {
  std::string_view path;
  off_t maxBytes;
};

inline constexpr off_t kMiB = off_t{1} << 20;

// What the resolvers of both builds read: the name servers, the host table,
// the order of the sources.
inline constexpr ResolverFile kResolverFiles[] = {
    {kResolverConfigPath, kMiB},
    {"/etc/hosts", 64 * kMiB},
    {"/etc/nsswitch.conf", kMiB},
    {"/etc/host.conf", kMiB},
};

// Fails for the first file that is there and is not a regular file of at
// most its bytes (/dev/null, empty, is taken too), with "resolver file
// \"PATH\" not taken: reason" ("a FIFO, not a regular file", "a device, not
// a regular file", "N bytes, more than M"). A file that cannot be stat'ed
// counts as missing, as the resolver takes one it cannot open.
[[nodiscard]] Result<void> checkResolverFiles(std::span<const ResolverFile> files = kResolverFiles);

}  // namespace orvek::http
