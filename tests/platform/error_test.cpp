// The cause an Error keeps beside its text: posixError records the errno and
// its code, wrap() carries both up unchanged, and the file reader's failures
// can be told apart by them.
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/file.h"
#include "support/subprocess.h"

namespace orvek::platform {
namespace {

// Only ENOENT and ETIMEDOUT have a code of their own here; EACCES and EISDIR share kOther and are
// told apart by errnum(). The expected texts follow glibc's wording, so another C library may need
// other strings.
TEST(Error, PosixErrorRecordsErrnoAndItsCode) {
  const struct {
    int err;
    const char* message;
    ErrorCode code;
  } cases[] = {
      {ENOENT, "open /x: No such file or directory", ErrorCode::kNotFound},
      {ETIMEDOUT, "open /x: Connection timed out", ErrorCode::kTimedOut},
      {EACCES, "open /x: Permission denied", ErrorCode::kOther},
      {EISDIR, "open /x: Is a directory", ErrorCode::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Error e = posixError("open /x", c.err);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.errnum(), c.err);
    EXPECT_EQ(e.code(), c.code);
    // The two predicates must agree with the code in each row, which also shows that they stay
    // false for kOther.
    EXPECT_EQ(e.isNotFound(), c.code == ErrorCode::kNotFound);
    EXPECT_EQ(e.isTimedOut(), c.code == ErrorCode::kTimedOut);

    // Wrapped twice: the text grows outwards, the cause stays the inner one.
    const Error up = e.wrap("inner").wrap("outer");
    EXPECT_EQ(up.message, std::string("outer: inner: ") + c.message);
    EXPECT_EQ(up.errnum(), c.err);
    EXPECT_EQ(up.code(), c.code);
  }
}

// An error made from text has errnum() 0, so a timeout raised by the program itself is recognised
// by its code, which has to be passed to fail() and must survive wrap().
TEST(Error, TextErrorsHaveNoErrnoAndKeepTheirCode) {
  const Error plain = fail("json: no se pudo escribir un real").error();
  EXPECT_EQ(plain.code(), ErrorCode::kOther);
  EXPECT_EQ(plain.errnum(), 0);

  const Error late = fail("slow: sin respuesta tras 10 ms", ErrorCode::kTimedOut).error().wrap("disk");
  EXPECT_EQ(late.message, "disk: slow: sin respuesta tras 10 ms");
  EXPECT_TRUE(late.isTimedOut());
  EXPECT_EQ(late.errnum(), 0);

  // A default Error reads the same as a plain text failure: kOther and no errno.
  EXPECT_EQ(Error().code(), ErrorCode::kOther);
  EXPECT_EQ(Error().errnum(), 0);
}

// The message prefix tells which step failed: a missing path fails at open, while a folder opens
// and fails only at read, with EISDIR. The 10000-byte file exceeds the 4096 cap, a limit of
// readFile and not a system error, so its errno is 0.
TEST(Error, FileReadFailuresCarryTheSystemCause) {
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
    // Only the missing path may count as not found, since callers can use that to treat an absent
    // file differently from an unreadable one.
    EXPECT_EQ(r.error().isNotFound(), c.errnum == ENOENT);
  }
}

}  // namespace
}  // namespace orvek::platform
