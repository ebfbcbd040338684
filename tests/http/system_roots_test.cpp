#include "http/system_roots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace {

using orvek::http::findSystemRoots;
using orvek::http::kSystemRootsCandidates;
using orvek::testing::TempDir;

// One entry of a tree: a file with text, a folder, a symbolic link (to a
// relative target, so that it stays inside the temporary root) or a FIFO.
struct Entry {
  enum Kind { kFile, kDir, kLink, kFifo } kind;
  std::string path;
  std::string text;  // the file's content or the link's target
};

void make(const TempDir& root, const Entry& e) {
  const std::filesystem::path p = root.path() + e.path;
  std::filesystem::create_directories(p.parent_path());
  switch (e.kind) {
    case Entry::kFile:
      root.write(e.path.substr(1), e.text);
      break;
    case Entry::kDir:
      std::filesystem::create_directories(p);
      break;
    case Entry::kLink:
      std::filesystem::create_symlink(e.text, p);
      break;
    case Entry::kFifo:
      ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << e.path;
      break;
  }
}

constexpr const char* kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

std::string pems(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kPem;
  return out;
}

// A bundle of 9 certificates in which the opening line of each of the last
// 8 is cut by a 4 KiB boundary of the file, 10 bytes into it: a count that
// misses an opening line cut between two reads comes short of 9.
std::string bundleWithOpeningsAcrossReads() {
  std::string out = kPem;
  for (size_t k = 1; k <= 8; ++k) {
    const size_t opening = 4096 * k - 10;
    out += "# padding\n";
    out += std::string(opening - out.size() - 1, 'x');
    out += '\n';
    out += kPem;
  }
  return out;
}

// A hashed directory of `n` certificates.
std::vector<Entry> hashedDir(const std::string& dir, int n) {
  std::vector<Entry> out;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x.0", 0xa0000000u + static_cast<unsigned>(i));
    out.push_back({Entry::kFile, dir + "/" + name, kPem});
  }
  return out;
}

std::vector<Entry> operator+(std::vector<Entry> a, const std::vector<Entry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SystemRoots, FirstUsableBundleAndDirectoryOfEachLayout) {
  struct Case {
    const char* name;
    std::vector<Entry> tree;
    std::string file, dir;  // expected, below the root
  };
  const std::vector<Case> cases = {
      {"Debian: the hashed directory covers its bundle, which is left out",
       {{Entry::kFile, "/usr/share/ca-certificates/test/ca.crt", kPem},
        {Entry::kLink, "/etc/ssl/certs/ca.pem", "../../../usr/share/ca-certificates/test/ca.crt"},
        {Entry::kLink, "/etc/ssl/certs/9d6523ce.0", "ca.pem"},
        {Entry::kFile, "/etc/ssl/certs/ca-certificates.crt", kPem}},
       "",
       "/etc/ssl/certs"},
      {"Debian with a root added to the bundle alone: both",
       {{Entry::kLink, "/etc/ssl/certs/9d6523ce.0", "ca.pem"},
        {Entry::kFile, "/etc/ssl/certs/ca.pem", kPem},
        {Entry::kFile, "/etc/ssl/certs/ca-certificates.crt", pems(2)}},
       "/etc/ssl/certs/ca-certificates.crt",
       "/etc/ssl/certs"},
      {"Debian before update-ca-certificates made the links: its bundle",
       {{Entry::kFile, "/etc/ssl/certs/ca-certificates.crt", kPem},
        {Entry::kFile, "/etc/ssl/certs/README", "x"}},
       "/etc/ssl/certs/ca-certificates.crt",
       ""},
      {"RHEL: /etc/ssl/certs links to a folder of bundles, not hashed",
       {{Entry::kFile, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", pems(3)},
        {Entry::kLink, "/etc/pki/tls/certs/ca-bundle.crt", "../../ca-trust/extracted/pem/tls-ca-bundle.pem"},
        {Entry::kLink, "/etc/ssl/certs", "../pki/tls/certs"}},
       "/etc/pki/tls/certs/ca-bundle.crt",
       ""},
      {"RHEL with a private authority rehashed beside the public bundle: both",
       {{Entry::kFile, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", pems(3)},
        {Entry::kLink, "/etc/pki/tls/certs/ca-bundle.crt", "../../ca-trust/extracted/pem/tls-ca-bundle.pem"},
        {Entry::kFile, "/etc/pki/tls/certs/private-ca.pem", kPem},
        {Entry::kLink, "/etc/pki/tls/certs/5e1f0a3b.0", "private-ca.pem"},
        {Entry::kLink, "/etc/ssl/certs", "../pki/tls/certs"}},
       "/etc/pki/tls/certs/ca-bundle.crt",
       "/etc/ssl/certs"},
      {"RHEL without the compatibility link: the extracted bundle",
       {{Entry::kFile, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", kPem}},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       ""},
      {"Fedora: the extracted hashed directory covers the bundle",
       hashedDir("/etc/pki/ca-trust/extracted/pem/directory-hash", 2) +
           std::vector<Entry>{{Entry::kFile, "/etc/pki/tls/certs/ca-bundle.crt", pems(2)},
                              {Entry::kLink, "/etc/ssl/certs", "../pki/tls/certs"}},
       "", "/etc/pki/ca-trust/extracted/pem/directory-hash"},
      {"SUSE: /etc/ssl/certs links to its hashed directory, which covers the bundle",
       {{Entry::kFile, "/var/lib/ca-certificates/openssl/ab12cd34.0", kPem},
        {Entry::kLink, "/etc/ssl/certs", "../../var/lib/ca-certificates/openssl"},
        {Entry::kFile, "/var/lib/ca-certificates/ca-bundle.pem", kPem},
        {Entry::kLink, "/etc/ssl/ca-bundle.pem", "../../var/lib/ca-certificates/ca-bundle.pem"}},
       "",
       "/etc/ssl/certs"},
      {"SUSE with its bundle only",
       {{Entry::kFile, "/var/lib/ca-certificates/ca-bundle.pem", kPem},
        {Entry::kLink, "/etc/ssl/ca-bundle.pem", "../../var/lib/ca-certificates/ca-bundle.pem"}},
       "/etc/ssl/ca-bundle.pem",
       ""},
      {"Alpine with its bundle only", {{Entry::kFile, "/etc/ssl/cert.pem", kPem}}, "/etc/ssl/cert.pem", ""},
      {"opening lines cut between two reads are counted",
       hashedDir("/etc/ssl/certs", 8) +
           std::vector<Entry>{
               {Entry::kFile, "/etc/ssl/certs/ca-certificates.crt", bundleWithOpeningsAcrossReads()}},
       "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
      {"the TRUSTED form counts, a CRL and a commented opening do not",
       hashedDir("/etc/ssl/certs", 2) +
           std::vector<Entry>{
               {Entry::kFile, "/etc/pki/tls/certs/ca-bundle.crt",
                "-----BEGIN TRUSTED CERTIFICATE-----\nMIIB\n-----END TRUSTED CERTIFICATE-----\r\n"
                "-----BEGIN X509 CRL-----\nMIIB\n-----END X509 CRL-----\n"
                "# -----BEGIN CERTIFICATE-----\n" +
                    pems(1)}},
       "", "/etc/ssl/certs"},
      {"a CRL and other names do not make a hashed directory",
       {{Entry::kFile, "/etc/ssl/certs/9d6523ce.r0", kPem},
        {Entry::kFile, "/etc/ssl/certs/9D6523CE.0", kPem},
        {Entry::kFile, "/etc/ssl/certs/9d6523ce.", kPem},
        {Entry::kFile, "/etc/ssl/certs/9d6523c.0", kPem},
        {Entry::kFile, "/etc/ssl/cert.pem", kPem}},
       "/etc/ssl/cert.pem",
       ""},
      {"an empty bundle, a folder and a FIFO in a bundle's place are passed over",
       {{Entry::kFile, "/etc/ssl/certs/ca-certificates.crt", ""},
        {Entry::kDir, "/etc/pki/tls/certs/ca-bundle.crt", ""},
        {Entry::kFifo, "/etc/ssl/ca-bundle.pem", ""},
        {Entry::kFile, "/etc/ssl/cert.pem", kPem}},
       "/etc/ssl/cert.pem",
       ""},
      {"a link that leads nowhere is passed over",
       {{Entry::kLink, "/etc/ssl/certs", "../pki/tls/certs"},
        {Entry::kLink, "/etc/pki/tls/certs/ca-bundle.crt", "missing.pem"}},
       "",
       ""},
      {"nothing at all", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const Entry& e : c.tree) make(root, e);
    const auto found = findSystemRoots(kSystemRootsCandidates, root.path() + "/");
    EXPECT_EQ(found.file, c.file.empty() ? "" : root.path() + c.file);
    EXPECT_EQ(found.dir, c.dir.empty() ? "" : root.path() + c.dir);
  }
}

}  // namespace
