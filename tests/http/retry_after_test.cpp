#include "http/retry_after.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace orvek::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Tue, 14 Nov 2023 22:13:20 GMT, and half a second.
const auto kNow = std::chrono::system_clock::time_point(seconds(1'700'000'000) + milliseconds(500));

TEST(RetryAfterWait, BothFormsAndEveryValueThatMustNotHold) {
  struct Case {
    const char* value;
    std::optional<milliseconds> wait;
  } cases[] = {
      // delta-seconds
      {"5", seconds(5)},
      {"0005", seconds(5)},
      {"900", seconds(900)},
      {"901", seconds(900)},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"99999999999999999999999999", seconds(900)},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      // IMF-fixdate: the wait from now, which is half a second past 22:13:20
      {"Tue, 14 Nov 2023 22:14:20 GMT", milliseconds(59'500)},
      {"Tue, 14 Nov 2023 22:13:21 GMT", milliseconds(500)},
      {"Tue, 14 Nov 2023 22:13:20 GMT", std::nullopt},
      {"Mon, 01 Jan 2001 00:00:00 GMT", std::nullopt},
      {"Fri, 01 Jan 2100 00:00:00 GMT", seconds(900)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", seconds(900)},
      {"Tue, 14 Nov 2023 22:13:60 GMT", milliseconds(39'500)},  // a leap second is the next one
      {"Tue, 14 Nov 2023 22:14:20 UTC", std::nullopt},
      {"Tue, 14 Nov 2023 22:14:20 gmt", std::nullopt},
      {"Tue, 14 Nov 2023 22:14:20 +0000", std::nullopt},
      {"Tue, 14 Nov 2023 22:14:20", std::nullopt},
      {"Tue, 14 Nov 2023 22:14:20 GMT ", std::nullopt},
      {"Tue, 31 Nov 2023 22:14:20 GMT", std::nullopt},
      {"Tue, 29 Feb 2023 22:14:20 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
      {"Tue, 14 Foo 2023 22:14:20 GMT", std::nullopt},
      {"Tue, 4 Nov 2023 22:14:20 GMT", std::nullopt},
      // RFC 850, two-digit year: 23 is 2023
      {"Tuesday, 14-Nov-23 22:14:20 GMT", milliseconds(59'500)},
      {"Tuesday, 14-Nov-23 22:14:20 UTC", std::nullopt},
      // 74 would be more than 50 years ahead as 2074, so it is 1974: long past
      {"Thursday, 14-Nov-74 22:14:20 GMT", std::nullopt},
      // 73 is 2073, not more than 50 years ahead: the cap
      {"Tuesday, 14-Nov-73 22:14:20 GMT", seconds(900)},
      // asctime
      {"Tue Nov 14 22:14:20 2023", milliseconds(59'500)},
      {"Tue Nov  4 22:14:20 2023", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Tue Nov 14 22:14:20 2023 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\"");
    EXPECT_EQ(retryAfterWait(c.value, kNow), c.wait);
  }
}

TEST(ParseHttpDate, TheThreeFormsNameTheSameMoment) {
  const auto now = std::chrono::system_clock::time_point(seconds(1'700'000'000));
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseHttpDate(text, now), std::optional<int64_t>(784111777));
  }
}

}  // namespace
}  // namespace orvek::http
