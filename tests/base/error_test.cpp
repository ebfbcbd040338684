// The cause an Error keeps beside its text: posixError records the errno and
// its code, and wrap() carries both up unchanged.
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace orvek {
namespace {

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
    EXPECT_EQ(e.isNotFound(), c.code == ErrorCode::kNotFound);
    EXPECT_EQ(e.isTimedOut(), c.code == ErrorCode::kTimedOut);

    // Wrapped twice: the text grows outwards, the cause stays the inner one.
    const Error up = e.wrap("inner").wrap("outer");
    EXPECT_EQ(up.message, std::string("outer: inner: ") + c.message);
    EXPECT_EQ(up.errnum(), c.err);
    EXPECT_EQ(up.code(), c.code);
  }
}

TEST(Error, TextErrorsHaveNoErrnoAndKeepTheirCode) {
  const Error plain = fail("json: no se pudo escribir un real").error();
  EXPECT_EQ(plain.code(), ErrorCode::kOther);
  EXPECT_EQ(plain.errnum(), 0);

  const Error late = fail("slow: sin respuesta tras 10 ms", ErrorCode::kTimedOut).error().wrap("disk");
  EXPECT_EQ(late.message, "disk: slow: sin respuesta tras 10 ms");
  EXPECT_TRUE(late.isTimedOut());
  EXPECT_EQ(late.errnum(), 0);

  EXPECT_EQ(Error().code(), ErrorCode::kOther);
  EXPECT_EQ(Error().errnum(), 0);
}

}  // namespace
}  // namespace orvek
