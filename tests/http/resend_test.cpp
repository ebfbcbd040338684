// The resend rule on its own: one more try only for a request that went out
// on a kept connection which then died before any byte of an answer, or
// which the server timed out with a 408; never twice.
#include "http/resend.h"

#include <gtest/gtest.h>

namespace orvek::http {
namespace {

TEST(ResendRule, OnlyADeadKeptConnectionWithoutAnAnswerOrA408) {
  struct Case {
    const char* name;
    Attempt attempt;
    bool resend;
  };
  const Case cases[] = {
      {"kept, died, nothing back", {.keptConnection = true, .connectionDied = true}, true},
      {"kept, died after one byte",
       {.keptConnection = true, .connectionDied = true, .answerBytes = 1},
       false},
      {"kept, 408", {.keptConnection = true, .answerBytes = 60, .finalStatus = 408}, true},
      {"kept, another final status", {.keptConnection = true, .answerBytes = 60, .finalStatus = 503}, false},
      {"kept, failed otherwise (time limit)", {.keptConnection = true}, false},
      {"new connection, died, nothing back", {.connectionDied = true}, false},
      {"new connection, 408", {.answerBytes = 60, .finalStatus = 408}, false},
      {"the resend itself died",
       {.keptConnection = true, .resentBefore = true, .connectionDied = true},
       false},
      {"the resend itself met a 408",
       {.keptConnection = true, .resentBefore = true, .answerBytes = 60, .finalStatus = 408},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldResend(c.attempt), c.resend);
  }
}

}  // namespace
}  // namespace orvek::http
