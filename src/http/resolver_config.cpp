// The resolver built into a static agent reads /etc/resolv.conf once, when a
// transfer handle is made, and keeps what it read for the life of the handle.
// A kept handle would therefore go on asking the name servers of the file as
// it was (a host whose DHCP lease, VPN or network manager rewrites the file
// would see every new connection resolved by a server it left). The
// connection pool compares the file's identity before it hands a kept handle
// out or takes one back, and drops its handles when the file changed.
#include "http/resolver_config.h"

#include <sys/stat.h>

namespace orvek::http {

FileIdentity fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileIdentity{true, st.st_dev, st.st_ino, st.st_mtim, st.st_size};
}

}  // namespace orvek::http
