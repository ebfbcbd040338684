/*
 * Extracts process identifiers, names, processor ticks, start times and resident pages from
 * per-process text, and computes a lifetime processor percentage from such values. Except for
 * CommandLineName, everything here is a stateless function of its arguments. CommandLineName
 * gathers a first argument across successive add calls, and its name method then applies the same
 * length cut as capProcessName. Tick counts stay in kernel units until lifetimeCpuPercent divides
 * them by the tick rate and sets them against the uptime.
 */
#include "platform/linux/proc_parse_process.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/ascii.h"
#include "platform/linux/proc_parse.h"

namespace orvek::platform::linux_reader {

std::optional<int32_t> parsePidName(std::string_view name) {
  if (!ascii::isAllDigits(name)) return std::nullopt;
  int32_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // A number too large for 32 bits, such as 2147483648, is reported through ec; 0 converts without
  // an error and needs its own test.
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

Result<ProcStat> parseProcStat(std::string_view text) {
  size_t open = text.find('(');
  // Searching from the end lets the name hold parentheses of its own: "12 (a) b) S" gives the name
  // "a) b". The close < open test below keeps the length of the name from wrapping.
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return fail("stat: no name in parentheses");
  }
  ProcStat st;
  st.comm = text.substr(open + 1, close - open - 1);

  // Field 3 (the state) is the first one after the name.
  std::string_view rest = text.substr(close + 1);
  // Holds fields 3 to 24, so field n sits at index n - 3; field 14, for instance, is fields[11].
  std::string_view fields[22];
  for (auto& f : fields) {
    f = nextField(rest);
    if (f.empty()) return fail("stat: fewer than 24 fields");
  }
  auto field = [&](int n) { return fields[n - 3]; };
  auto utime = parseU64(field(14));
  auto stime = parseU64(field(15));
  auto start = parseU64(field(22));
  // The value itself is not stored; the check only makes a line with a malformed field 24 fail as
  // a whole.
  const bool rssIsNumber = parseU64(field(24)).has_value();
  if (!utime || !stime || !start || !rssIsNumber) return fail("stat: field is not a number");
  st.utimeTicks = *utime;
  st.stimeTicks = *stime;
  st.startTimeTicks = *start;
  return st;
}

Result<uint64_t> parseStatmResidentPages(std::string_view text) {
  (void)nextField(text);
  auto resident = parseU64(nextField(text));
  if (!resident) return fail("statm: no resident field");
  return *resident;
}

std::string_view parseComm(std::string_view text) {
  // A name can itself end in a line break, so stripping more than one would alter it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

std::string_view capProcessName(std::string_view name) {
  // Past this point the name has at least 256 bytes, so reading the byte at index 255 is within
  // bounds.
  if (name.size() <= kMaxProcessName) return name;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(name[i]); };
  size_t cut = kMaxProcessName;
  // Find where the character holding the first dropped byte starts (at most
  // three continuation bytes back); when a lead byte there opens a sequence
  // that runs past the cut, cut before it.
  size_t start = cut;
  while (start > cut - 3 && (byte(start) & 0xc0) == 0x80) --start;
  // With a two-byte character at indexes 254 and 255, start steps back to 254, and 254 + 2 is
  // beyond 255, so the cut moves to 254. When start equals cut, the first dropped byte begins a
  // character of its own and nothing is split.
  if (const unsigned char lead = byte(start); lead >= 0xc0 && start < cut) {
    const size_t length = lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    if (start + length > cut) cut = start;
  }
  return name.substr(0, cut);
}

bool CommandLineName::add(std::string_view piece) {
  if (ended_) return true;
  size_t nul = piece.find('\0');
  std::string_view part = piece.substr(0, nul);
  if (!part.empty()) started_ = true;
  // A slash makes all that was gathered so far a mere folder, even from earlier pieces. Fed
  // "/usr/bi" and then "n/foo", element_ holds "bi" and ends as "foo".
  if (size_t slash = part.rfind('/'); slash != std::string_view::npos) {
    element_.clear();
    part.remove_prefix(slash + 1);
  }
  // One byte beyond the cap tells capProcessName whether the cut splits a
  // character.
  constexpr size_t kKeep = kMaxProcessName + 1;
  // Bytes past the limit are dropped, yet later pieces are still searched for slashes, so a long
  // folder name does not hide the element after it.
  if (element_.size() < kKeep) element_.append(part.substr(0, kKeep - element_.size()));
  ended_ = nul != std::string_view::npos;
  return ended_;
}

std::string CommandLineName::name(std::string_view shortName) const {
  if (!started_) return std::string(shortName);
  return std::string(capProcessName(element_));
}

Result<double> parseUptimeSeconds(std::string_view text) {
  std::string_view first = nextField(text);
  double v = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
  // from_chars also accepts "inf" and "nan", which isfinite turns away.
  if (first.empty() || ec != std::errc() || end != first.data() + first.size() || !std::isfinite(v)) {
    return fail("uptime: not a number");
  }
  return v;
}

double lifetimeCpuPercent(uint64_t cpuTicks, uint64_t startTimeTicks, double uptimeSeconds,
                          long ticksPerSecond) {
  if (ticksPerSecond <= 0) return 0;
  const double tps = static_cast<double>(ticksPerSecond);
  const double cpuSeconds = static_cast<double>(cpuTicks) / tps;
  // With 300 ticks used at 100 per second, a start at tick 1000 and an uptime of 40 seconds, 3
  // seconds over 30 give 10 percent. Threads running in parallel can take the result above 100.
  const double elapsed = uptimeSeconds - static_cast<double>(startTimeTicks) / tps;
  // Written as a negation so that a NaN also gives 0.
  if (!(elapsed > 0)) return 0;
  return 100 * cpuSeconds / elapsed;
}

}  // namespace orvek::platform::linux_reader
