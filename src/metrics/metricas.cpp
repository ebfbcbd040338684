// round2 and uptimeStr: the two small helpers every sampler and the driver use.
#include "metrics/metricas.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace orvek::metrics {

double round2(double v) {
  const double scaled = v * 100.0;
  // The signed 64-bit range is [-2^63, 2^63); both bounds are exact doubles.
  // Anything outside it (and NaN, which fails both tests) takes the integer
  // minimum, without the undefined behaviour of an out-of-range cast.
  constexpr double kLow = -9223372036854775808.0;
  constexpr double kHigh = 9223372036854775808.0;
  int64_t whole = std::numeric_limits<int64_t>::min();
  if (scaled >= kLow && scaled < kHigh) whole = static_cast<int64_t>(scaled);
  // Converting the integer back gives +0 for any product that truncated to 0,
  // so the result is never -0.
  return static_cast<double>(whole) / 100.0;
}

std::string uptimeStr(uint64_t secs) {
  const uint64_t days = secs / 86400;
  const uint64_t hours = (secs % 86400) / 3600;
  const uint64_t minutes = (secs % 3600) / 60;
  char buf[64];
  int n;
  if (days > 0) {
    n = std::snprintf(buf, sizeof buf, "%llud %lluh %llum", static_cast<unsigned long long>(days),
                      static_cast<unsigned long long>(hours), static_cast<unsigned long long>(minutes));
  } else {
    n = std::snprintf(buf, sizeof buf, "%lluh %llum", static_cast<unsigned long long>(hours),
                      static_cast<unsigned long long>(minutes));
  }
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace orvek::metrics
