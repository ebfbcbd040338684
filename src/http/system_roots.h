// Where the system keeps its trusted roots, for a program that brings no
// default of its own: the first usable PEM bundle and the first usable
// hashed certificate directory of a fixed list of candidates, both trusted,
// as the system's own TLS library trusts both. The bundle is left out where
// the directory holds at least as many hashed certificates as the bundle
// holds certificates. findSystemRoots applies the rule to any list below any
// root; systemRoots applies it to kSystemRootsCandidates and searches again
// while nothing was found. Both may be called from several threads.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvek::http {

struct RootsCandidate {
  enum class Kind { kDirectory, kBundle };
  Kind kind;
  std::string_view path;
};

// The search order.
inline constexpr RootsCandidate kSystemRootsCandidates[] = {
    // Debian, Ubuntu, SUSE and Alpine.
    {RootsCandidate::Kind::kDirectory, "/etc/ssl/certs"},
    // Fedora and RHEL 9, whose trust store extracts a hashed directory too.
    {RootsCandidate::Kind::kDirectory, "/etc/pki/ca-trust/extracted/pem/directory-hash"},
    // SUSE, where /etc/ssl/certs is a link to it.
    {RootsCandidate::Kind::kDirectory, "/var/lib/ca-certificates/openssl"},
    // Debian, Ubuntu and Alpine.
    {RootsCandidate::Kind::kBundle, "/etc/ssl/certs/ca-certificates.crt"},
    // RHEL, CentOS, Fedora and Amazon Linux.
    {RootsCandidate::Kind::kBundle, "/etc/pki/tls/certs/ca-bundle.crt"},
    {RootsCandidate::Kind::kBundle, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
    // SUSE.
    {RootsCandidate::Kind::kBundle, "/etc/ssl/ca-bundle.pem"},
    {RootsCandidate::Kind::kBundle, "/var/lib/ca-certificates/ca-bundle.pem"},
    // Alpine, and others that follow its layout.
    {RootsCandidate::Kind::kBundle, "/etc/ssl/cert.pem"},
};

struct FoundRoots {
  std::string file;  // a PEM bundle, or empty
  std::string dir;   // a hashed certificate directory, or empty
  [[nodiscard]] bool empty() const { return file.empty() && dir.empty(); }
};

// The roots of `candidates`, each path read below `root` ("" or "/" for the
// system's own tree; the paths returned are the ones looked at). Empty when
// no candidate is usable.
[[nodiscard]] FoundRoots findSystemRoots(std::span<const RootsCandidate> candidates,
                                         std::string_view root = "");

// findSystemRoots(kSystemRootsCandidates), kept once something was found.
[[nodiscard]] FoundRoots systemRoots();

}  // namespace orvek::http
