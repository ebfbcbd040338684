// The resolver built into a static agent reads /etc/resolv.conf once, when a
// transfer handle is made, and keeps what it read for the life of the handle.
// A kept handle would therefore go on asking the name servers of the file as
// it was (a host whose DHCP lease, VPN or network manager rewrites the file
// would see every new connection resolved by a server it left). The
// connection pool compares the file's identity before it hands a kept handle
// out or takes one back, and drops its handles when the file changed.
//
// The resolvers read their files with blocking opens and reads to the end:
// a FIFO in a file's place would stop the caller in open(2) for as long as
// no writer comes, outside any time limit, and a device such as /dev/zero
// would keep it reading for ever. So the client checks the files with stat
// before each call, and a call fails at once while one is unfit.
#include "http/resolver_config.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

namespace orvek::http {

namespace {

// Why a file of this kind is not read, or empty when it is.
std::string_view kindProblem(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  // /dev/null, the usual way to blank a file, reads as empty.
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return {};
  if (S_ISFIFO(st.st_mode)) return "a FIFO, not a regular file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device, not a regular file";
  if (S_ISDIR(st.st_mode)) return "a directory, not a regular file";
  if (S_ISSOCK(st.st_mode)) return "a socket, not a regular file";
  return "not a regular file";
}

}  // namespace

FileIdentity fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileIdentity{true, st.st_dev, st.st_ino, st.st_mtim, st.st_size};
}

Result<void> checkResolverFiles(std::span<const ResolverFile> files) {
  for (const ResolverFile& file : files) {
    const std::string path(file.path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    std::string reason(kindProblem(st));
    if (reason.empty() && S_ISREG(st.st_mode) && st.st_size > file.maxBytes) {
      reason = std::to_string(st.st_size) + " bytes, more than " + std::to_string(file.maxBytes);
    }
    if (!reason.empty()) return fail("resolver file \"" + path + "\" not taken: " + reason);
  }
  return {};
}

}  // namespace orvek::http
