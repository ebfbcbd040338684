// A static agent runs on hosts whose TLS library put the roots in different
// places, so it looks for them itself. A directory is usable when it holds a
// hashed certificate name ("9d6523ce.0": eight hex digits, a dot and a
// number): on RHEL and Fedora /etc/ssl/certs is a link to a folder that holds
// bundles only, and a TLS library would find nothing in it. A bundle is
// usable when it is a regular file and not empty.
//
// Both are trusted, since neither need hold all that the system trusts: an
// operator who runs `openssl rehash` over a private authority in RHEL's
// /etc/pki/tls/certs (reached through the /etc/ssl/certs link) makes a
// directory of that authority alone beside the public bundle. But a bundle
// has every root parsed into memory for each new TLS context (about 0.8 MB
// for Debian's 144), where a hashed directory loads only the authorities that
// a chain needs. Debian, Ubuntu, SUSE and Fedora make the directory and the
// bundle from one set, so where the directory holds at least as many hashed
// certificates as the bundle holds certificates, the bundle is left out.
#include "http/system_roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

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

// The hashed certificate names in the directory; 0 when it cannot be read.
size_t hashedCertificates(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (hashedCertificateName(entry->d_name)) ++count;
  }
  ::closedir(dir);
  return count;
}

// Opened without blocking, so that a FIFO in the way answers at once; -1
// when it is no usable bundle.
int openBundle(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return fd;
  ::close(fd);
  return -1;
}

bool usableBundle(const std::string& path) {
  const int fd = openBundle(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether a line opens a certificate in PEM: "-----BEGIN CERTIFICATE-----",
// or the TRUSTED or X509 forms that OpenSSL reads as well.
bool opensCertificate(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.starts_with("-----BEGIN ") && line.ends_with(" CERTIFICATE-----");
}

// The certificates of a bundle, counted line by line as it is read.
size_t bundleCertificates(const std::string& path) {
  const int fd = openBundle(path);
  if (fd < 0) return 0;
  constexpr size_t kLongestOpening = 48;  // longer lines open nothing
  std::string line;                       // the start of the line being read
  bool longLine = false;
  size_t count = 0;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (const char c : std::string_view(buf, static_cast<size_t>(n))) {
      if (c == '\n') {
        if (!longLine && opensCertificate(line)) ++count;
        line.clear();
        longLine = false;
      } else if (line.size() < kLongestOpening) {
        line += c;
      } else {
        longLine = true;
      }
    }
  }
  if (!longLine && opensCertificate(line)) ++count;
  ::close(fd);
  return count;
}

}  // namespace

FoundRoots findSystemRoots(std::span<const RootsCandidate> candidates, std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  FoundRoots found;
  size_t hashed = 0;
  for (const RootsCandidate& c : candidates) {
    std::string path(root);
    path += c.path;
    if (c.kind == RootsCandidate::Kind::kDirectory) {
      if (found.dir.empty() && (hashed = hashedCertificates(path)) > 0) found.dir = path;
    } else if (found.file.empty() && usableBundle(path)) {
      found.file = path;
    }
  }
  if (!found.dir.empty() && !found.file.empty() && hashed >= bundleCertificates(found.file))
    found.file.clear();
  return found;
}

FoundRoots systemRoots() {
  static std::mutex mutex;
  static FoundRoots found;
  std::lock_guard lock(mutex);
  if (found.empty()) found = findSystemRoots(kSystemRootsCandidates);
  return found;
}

}  // namespace orvek::http
