// Retry-After (RFC 9110, section 10.2.3): how long a server asks its
// clients to wait, from the header's value and the time it arrived.
//
// The value is delta-seconds (digits only) or an HTTP-date in any of its
// three forms: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete
// RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT", whose two-digit year is
// the most recent one that is not more than 50 years ahead) and asctime's
// ("Sun Nov  6 08:49:37 1994"). The zone is "GMT" exactly. Pure; safe from
// any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace orvek::http {

// The longest wait a Retry-After is taken for.
inline constexpr std::chrono::minutes kMaxRetryAfter{15};

// The wait the value asks for at `now`: more than zero and at most
// kMaxRetryAfter (a longer one is cut to it). Nothing for a value of
// neither form (a sign, a fraction, a bad zone, an impossible date), for 0
// and for a date that is not after `now`.
[[nodiscard]] std::optional<std::chrono::milliseconds> retryAfterWait(
    std::string_view value, std::chrono::system_clock::time_point now);

// The moment an HTTP-date names, as seconds since the epoch; nothing when
// the text is not one. `now` decides the century of the RFC 850 form.
[[nodiscard]] std::optional<int64_t> parseHttpDate(std::string_view text,
                                                   std::chrono::system_clock::time_point now);

}  // namespace orvek::http
