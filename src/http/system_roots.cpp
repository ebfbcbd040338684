#include "http/system_roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace orvek::http {

namespace {

// "9d6523ce.0": what `openssl rehash` names the link to a certificate.
bool hashedCertificateName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (size_t i = 9; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

bool usableDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (hashedCertificateName(entry->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Opened without blocking, so that a FIFO in the way answers at once.
bool usableBundle(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  ::close(fd);
  return usable;
}

}  // namespace

FoundRoots findSystemRoots(std::span<const RootsCandidate> candidates, std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  for (const RootsCandidate& c : candidates) {
    std::string path(root);
    path += c.path;
    if (c.kind == RootsCandidate::Kind::kDirectory) {
      if (usableDirectory(path)) return FoundRoots{{}, path};
    } else if (usableBundle(path)) {
      return FoundRoots{path, {}};
    }
  }
  return {};
}

FoundRoots systemRoots() {
  static std::mutex mutex;
  static FoundRoots found;
  std::lock_guard lock(mutex);
  if (found.empty()) found = findSystemRoots(kSystemRootsCandidates);
  return found;
}

}  // namespace orvek::http
