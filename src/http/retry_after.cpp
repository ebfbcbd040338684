#include "http/retry_after.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "base/ascii.h"

namespace orvek::http {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step fails once one has failed.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && s_.empty(); }

  void literal(std::string_view want) {
    if (ok_ && s_.starts_with(want)) {
      s_.remove_prefix(want.size());
    } else {
      ok_ = false;
    }
  }
  // Exactly `digits` digits (with `padded`, a first one may be a blank).
  int number(size_t digits, bool padded = false) {
    int n = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (!ok_ || s_.empty()) return ok_ = false, 0;
      const char c = s_.front();
      if (padded && i == 0 && c == ' ') {
      } else if (ascii::isDigit(c)) {
        n = n * 10 + (c - '0');
      } else {
        return ok_ = false, 0;
      }
      s_.remove_prefix(1);
    }
    return n;
  }
  // The index of the name in `names` that the text starts with.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; ok_ && i < N; ++i) {
      if (s_.starts_with(names[i])) {
        s_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return 0;
  }

 private:
  std::string_view s_;
  bool ok_ = true;
};

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

struct Civil {
  int64_t year = 0;
  int month = 0;  // 0..11
  int day = 0, hour = 0, minute = 0, second = 0;
};

// Seconds since the epoch, or nothing for a date or time that does not exist.
// A leap second (:60) counts as the next second.
std::optional<int64_t> toEpoch(const Civil& c) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int monthDays = kDaysIn[c.month] + (c.month == 1 && leapYear(c.year) ? 1 : 0);
  if (c.day < 1 || c.day > monthDays || c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
  return daysFromCivil(c.year, c.month + 1, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

// "HH:MM:SS"
void timeOfDay(Scan& s, Civil& c) {
  c.hour = s.number(2);
  s.literal(":");
  c.minute = s.number(2);
  s.literal(":");
  c.second = s.number(2);
}

}  // namespace

std::optional<int64_t> parseHttpDate(std::string_view text, std::chrono::system_clock::time_point now) {
  Civil c;
  if (text.size() > 3 && text[3] == ',') {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Scan s(text);
    s.name(kDays);
    s.literal(", ");
    c.day = s.number(2);
    s.literal(" ");
    c.month = s.name(kMonths);
    s.literal(" ");
    c.year = s.number(4);
    s.literal(" ");
    timeOfDay(s, c);
    s.literal(" GMT");
    if (!s.atEnd()) return std::nullopt;
    return toEpoch(c);
  }
  if (text.size() > 3 && text[3] == ' ') {
    // asctime: "Sun Nov  6 08:49:37 1994"
    Scan s(text);
    s.name(kDays);
    s.literal(" ");
    c.month = s.name(kMonths);
    s.literal(" ");
    c.day = s.number(2, true);
    s.literal(" ");
    timeOfDay(s, c);
    s.literal(" ");
    c.year = s.number(4);
    if (!s.atEnd()) return std::nullopt;
    return toEpoch(c);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  Scan s(text);
  s.name(kLongDays);
  s.literal(", ");
  c.day = s.number(2);
  s.literal("-");
  c.month = s.name(kMonths);
  s.literal("-");
  const int yy = s.number(2);
  s.literal(" ");
  timeOfDay(s, c);
  s.literal(" GMT");
  if (!s.atEnd()) return std::nullopt;
  // The year with these last two digits that is not more than 50 years
  // ahead of now.
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t thisYear = 1970 + nowSeconds / 31'556'952;  // close enough to pick a century
  int64_t year = thisYear - thisYear % 100 + yy;
  if (year > thisYear + 50) year -= 100;
  c.year = year;
  return toEpoch(c);
}

std::optional<std::chrono::milliseconds> retryAfterWait(std::string_view value,
                                                        std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  const milliseconds cap = kMaxRetryAfter;
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // delta-seconds, of any length: past the cap it is the cap.
    const std::string_view digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
    if (digits.empty()) return std::nullopt;  // 0
    int64_t n = 0;
    for (char d : digits) {
      n = n * 10 + (d - '0');
      if (n > cap.count() / 1000) return cap;
    }
    return milliseconds(n * 1000);
  }
  const auto at = parseHttpDate(value, now);
  if (!at) return std::nullopt;
  const int64_t nowMs = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  // A date far ahead cannot overflow: it is compared before it is scaled.
  if (*at > nowMs / 1000 + cap.count() / 1000 + 1) return cap;
  const int64_t wait = *at * 1000 - nowMs;
  if (wait <= 0) return std::nullopt;
  return std::min(milliseconds(wait), cap);
}

}  // namespace orvek::http
