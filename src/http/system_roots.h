// Where the system keeps its trusted roots, for a program that brings no
// default of its own.
//
// A static agent runs on hosts whose TLS library put the roots in different
// places, so it looks for them itself: in a fixed list of candidates, each a
// hashed certificate directory (as `openssl rehash` makes them) or a PEM
// bundle file, taken in order; the first usable one wins. Directories come
// first, since a hashed directory loads only the authorities that a chain
// needs, where a bundle has every root parsed for each new connection.
//
// A directory is usable when it is a directory (symbolic links followed) and
// holds at least one hashed certificate name (eight hex digits, a dot and a
// number, "9d6523ce.0"): on RHEL and Fedora /etc/ssl/certs is a link to a
// folder that holds bundles only, and a TLS library would find nothing in
// it. A bundle is usable when it is a regular file that can be opened and is
// not empty.
//
// findSystemRoots is the rule over any list (tests hand in temporary trees);
// systemRoots applies it to kSystemRootsCandidates, and searches again at
// its next call as long as nothing was found, so roots installed after the
// start are found too. Both may be called from several threads.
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

// The first usable candidate, each path read below `root` ("" or "/" for the
// system's own tree; the paths returned are the ones looked at). Empty when
// none is usable.
[[nodiscard]] FoundRoots findSystemRoots(std::span<const RootsCandidate> candidates,
                                         std::string_view root = "");

// findSystemRoots(kSystemRootsCandidates), kept once something was found.
[[nodiscard]] FoundRoots systemRoots();

}  // namespace orvek::http
