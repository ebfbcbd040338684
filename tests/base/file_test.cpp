// Reading whole files: every failure names the file and keeps the system's
// cause, and the size cap fails the read instead of cutting it short.
#include "base/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/subprocess.h"

namespace orvek {
namespace {

TEST(ReadFile, FailuresCarryTheSystemCause) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.file("folder"));
  dir.write("big", std::string(10000, 'x'));
  const struct {
    const char* name;
    std::string path;
    size_t cap;
    std::string message;
    int errnum;
  } cases[] = {
      {"missing", dir.file("missing"), kMaxFileBytes,
       "open " + dir.file("missing") + ": No such file or directory", ENOENT},
      {"a folder", dir.file("folder"), kMaxFileBytes, "read " + dir.file("folder") + ": Is a directory",
       EISDIR},
      {"over the cap", dir.file("big"), 4096, "read " + dir.file("big") + ": file larger than 4096 bytes", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readFile(c.path, c.cap);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().errnum(), c.errnum);
    EXPECT_EQ(r.error().isNotFound(), c.errnum == ENOENT);
  }
}

}  // namespace
}  // namespace orvek
