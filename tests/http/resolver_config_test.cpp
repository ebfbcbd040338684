// Which resolver files a call takes: missing ones and regular files of a
// sane size, never a FIFO, a device or anything else that a resolver would
// wait on or read without end; each looked at with stat alone.
#include "http/resolver_config.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace orvek::http {
namespace {

using testing::TempDir;

TEST(CheckResolverFiles, OnlyMissingOrRegularFilesOfASaneSize) {
  TempDir dir;
  dir.write("small", "nameserver 192.0.2.1\n");
  dir.write("empty", "");
  dir.write("exact", std::string(100, '#'));
  dir.write("over", std::string(101, '#'));
  std::filesystem::create_directory(dir.file("folder"));
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::filesystem::create_symlink(fifo, dir.file("to-fifo"));
  std::filesystem::create_symlink(dir.file("small"), dir.file("to-small"));
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  // A bound socket, named below the short limit of a socket path.
  const std::string sock = dir.file("s");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  sock.copy(addr.sun_path, sock.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* name;
    std::vector<std::string> paths;  // each given 100 bytes at most
    std::string problem;             // "" when every file is taken
  };
  const std::string notTaken = "resolver file \"";
  const Case cases[] = {
      {"missing", {dir.file("missing")}, ""},
      {"a regular file", {dir.file("small")}, ""},
      {"an empty file", {dir.file("empty")}, ""},
      {"exactly its bytes", {dir.file("exact")}, ""},
      {"/dev/null, a blanked file", {"/dev/null"}, ""},
      {"a link to a regular file", {dir.file("to-small")}, ""},
      {"a link that leads nowhere", {dir.file("dangling")}, ""},
      {"one byte too many",
       {dir.file("over")},
       notTaken + dir.file("over") + "\" not taken: 101 bytes, more than 100"},
      {"a FIFO without a writer", {fifo}, notTaken + fifo + "\" not taken: a FIFO, not a regular file"},
      {"a link to a FIFO",
       {dir.file("to-fifo")},
       notTaken + dir.file("to-fifo") + "\" not taken: a FIFO, not a regular file"},
      {"/dev/zero", {"/dev/zero"}, "resolver file \"/dev/zero\" not taken: a device, not a regular file"},
      {"a folder",
       {dir.file("folder")},
       notTaken + dir.file("folder") + "\" not taken: a directory, not a regular file"},
      {"a socket", {sock}, notTaken + sock + "\" not taken: a socket, not a regular file"},
      {"the first unfit file of several is named",
       {dir.file("small"), dir.file("missing"), "/dev/zero", fifo},
       "resolver file \"/dev/zero\" not taken: a device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResolverFile> files;
    for (const std::string& p : c.paths) files.push_back(ResolverFile{p, 100});
    const auto r = checkResolverFiles(files);
    EXPECT_EQ(r ? "" : r.error().message, c.problem);
  }
  ::close(fd);
}

}  // namespace
}  // namespace orvek::http
