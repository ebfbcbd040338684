/*
 * Checks two conversions: round2, which cuts a number to two decimals by way of a 64-bit integer,
 * and uptimeStr, which turns seconds into text. Some round2 results also go through the JSON
 * writer to show that it accepts them.
 */
#include "metrics/metricas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/writer.h"
#include "metrics/json.h"

namespace orvek::metrics {
namespace {

// In binary floating point 0.29 * 100 falls just below 29, so truncation leaves 28 and the result
// is 0.28. NaN, infinities and products outside int64 all give -2^63, hence kMin.
TEST(Round2, TruncatesTowardZeroThroughInt64) {
  constexpr double kMin = -92233720368547758.08;  // -2^63 / 100
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double in;
    double want;
  } cases[] = {
      {"truncates, does not round", 12.349, 12.34},
      {"just under a whole", 99.999, 99.99},
      {"product below the exact hundredfold", 0.29, 0.28},
      {"negative toward zero", -1.239, -1.23},
      {"whole stays", 16, 16},
      {"two decimals stay", 40.32, 40.32},
      {"small positive to zero", 0.005, 0},
      {"small negative to zero", -0.005, 0},
      {"negative zero", -0.0, 0},
      {"zero", 0, 0},
      {"NaN", std::nan(""), kMin},
      {"+Inf", kInf, kMin},
      {"-Inf", -kInf, kMin},
      {"just above the range", 92233720368547758.08, kMin},
      {"huge", 1e300, kMin},
      {"bottom of the range is in range", kMin, kMin},
      {"large but in range", 1e15, 1e15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double got = round2(c.in);
    EXPECT_EQ(got, c.want);
    // EXPECT_EQ treats -0.0 and 0 as equal, so the sign bit has to be checked apart.
    EXPECT_FALSE(std::signbit(got) && got == 0) << "negative zero";
  }
}

TEST(Round2, ResultIsAlwaysWritable) {
  // Whatever comes in, the record never holds a value the writer refuses,
  // and a truncated-away sign never shows as "-0".
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -0.004, -0.0}) {
    SCOPED_TRACE(v);
    std::string out;
    ASSERT_TRUE(orvek::json::appendReal(out, round2(v)).has_value());
    EXPECT_NE(out, "-0");
  }
}

// Leftover seconds are dropped and the day part appears from 86400 on: 90061 is 86400 + 3600 + 60
// + 1, giving 1d 1h 1m.
TEST(UptimeStr, DaysHoursMinutes) {
  struct Case {
    uint64_t secs;
    const char* want;
  } cases[] = {
      {0, "0h 0m"},        {59, "0h 0m"},
      {60, "0h 1m"},       {3600, "1h 0m"},
      {86399, "23h 59m"},  {86400, "1d 0h 0m"},
      {90061, "1d 1h 1m"}, {18446744073709551615ull, "213503982334601d 7h 0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(uptimeStr(c.secs), c.want);
  }
}

}  // namespace
}  // namespace orvek::metrics
