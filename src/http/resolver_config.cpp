#include "http/resolver_config.h"

#include <sys/stat.h>

namespace orvek::http {

FileIdentity fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileIdentity{true, st.st_dev, st.st_ino, st.st_mtim, st.st_size};
}

}  // namespace orvek::http
