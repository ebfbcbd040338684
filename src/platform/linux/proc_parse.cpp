/*
 * Turns text already read from kernel tables and os-release, plus raw block counts, into typed
 * values, opening no files and keeping no state between calls. Text flows through two cursors:
 * nextLine cuts a line off the front of the view it is given, and nextField cuts fields off that
 * line, so the order of the calls decides which column is read. Numbers then go through
 * whole-string conversions that reject trailing characters. Memory and swap take two steps, first
 * a Meminfo of optional values, then the arithmetic that decides which absences are fatal. The
 * cursors return views into the caller's buffer, while the structures hold copies.
 */
#include "platform/linux/proc_parse.h"

#include <array>
#include <charconv>

#include "base/ascii.h"

namespace orvek::platform::linux_reader {

namespace {

using ascii::trimBlanksAndLineBreaks;

// The whole string must be consumed: "0.52" gives 0.52, while "0.52x" stops early and gives
// nullopt.
std::optional<double> parseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The builtin reports overflow through its return value and leaves the wrapped product in r, so r
// counts only when it returns false. For example, 4096 x 2^52 is 2^64, one too many for 64 bits,
// and gives nullopt.
std::optional<uint64_t> checkedMul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// An os-release value: quotes removed, lower case; with stripAllSpace, every
// white space character removed too, else only the surrounding ones.
std::string cleanOsReleaseValue(std::string_view v, bool stripAllSpace) {
  v = trimBlanksAndLineBreaks(v);
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '"' || c == '\'') continue;
    if (stripAllSpace && ascii::isSpace(c)) continue;
    out.push_back(ascii::toLower(c));
  }
  // Blanks that stood inside the quotes only reach the ends once the quotes are gone, hence a
  // second trim: a value of " Debian " in quotes comes out as debian.
  if (!stripAllSpace) {
    std::string_view t = trimBlanksAndLineBreaks(out);
    return std::string(t);
  }
  return out;
}

}  // namespace

std::optional<uint64_t> parseU64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // For an unsigned type from_chars takes no sign and skips no blanks, so "-5", "+5" and " 5" fail
  // in ec. "12kB" converts 12 without an error and is caught only by the pointer comparison.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view nextField(std::string_view& s) {
  // A line break separates too, so that the last field of a one-line file
  // read whole comes without it.
  size_t i = 0;
  while (i < s.size() && ascii::isBlankOrLineBreak(s[i])) ++i;
  size_t j = i;
  while (j < s.size() && !ascii::isBlankOrLineBreak(s[j])) ++j;
  std::string_view field = s.substr(i, j - i);
  // With no field left, j is the full length and s ends up empty, so further calls keep returning
  // an empty field. Callers rely on that as their end test.
  s.remove_prefix(j);
  return field;
}

std::string_view nextLine(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  // Without the npos case, nl + 1 would wrap to 0, nothing would be removed, and the callers'
  // loops over a last line with no line break would never end.
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

Result<uint64_t> parseBootTime(std::string_view stat) {
  while (!stat.empty()) {
    std::string_view line = nextLine(stat);
    // The comparison consumes the key, so the next nextField on the same line yields its value.
    // The first btime line decides the result, even when it is malformed.
    if (nextField(line) != "btime") continue;
    if (auto v = parseU64(nextField(line))) return *v;
    return fail("stat: malformed btime line");
  }
  return fail("stat: no btime line");
}

Result<CpuTimes> parseCpuTimes(std::string_view stat) {
  std::string_view line = nextLine(stat);
  // The comparison is exact, so a per-processor line such as "cpu0" is not taken for the total.
  if (nextField(line) != "cpu") return fail("stat: first line is not the cpu total");
  std::array<uint64_t, 10> v{};
  size_t n = 0;
  for (; n < v.size(); ++n) {
    std::string_view f = nextField(line);
    // Running out of fields is no error here: n keeps the number read and the rest of v stays 0.
    // Columns after the tenth are never looked at.
    if (f.empty()) break;
    auto x = parseU64(f);
    if (!x) return fail("stat: malformed cpu counter \"" + std::string(f) + "\"");
    v[n] = *x;
  }
  if (n < 4) return fail("stat: too few cpu counters");
  CpuTimes t;
  t.user = v[0];
  t.nice = v[1];
  t.system = v[2];
  t.idle = v[3];
  t.iowait = v[4];
  t.irq = v[5];
  t.softirq = v[6];
  t.steal = v[7];
  t.guest = v[8];
  t.guestNice = v[9];
  return t;
}

OsRelease parseOsRelease(std::string_view text) {
  OsRelease out;
  while (!text.empty()) {
    std::string_view line = trimBlanksAndLineBreaks(nextLine(text));
    if (line.empty() || line.front() == '#') continue;
    // Splitting at the first equals sign leaves any later one in the value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimBlanksAndLineBreaks(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    // Later assignments win, as when the file is sourced by a shell.
    if (key == "ID") {
      out.id = cleanOsReleaseValue(value, false);
    } else if (key == "VERSION_ID") {
      out.versionId = cleanOsReleaseValue(value, true);
    }
  }
  return out;
}

Meminfo parseMeminfo(std::string_view text) {
  Meminfo mi;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The key is compared whole, up to the colon, so "Inactive(anon)" does not overwrite the value
    // of "Inactive".
    std::string_view key = line.substr(0, colon);
    std::optional<uint64_t>* slot = nullptr;
    if (key == "MemTotal") {
      slot = &mi.memTotalBytes;
    } else if (key == "MemFree") {
      slot = &mi.memFreeBytes;
    } else if (key == "MemAvailable") {
      slot = &mi.memAvailableBytes;
    } else if (key == "Inactive") {
      slot = &mi.inactiveBytes;
    } else if (key == "SwapTotal") {
      slot = &mi.swapTotalBytes;
    } else if (key == "SwapFree") {
      slot = &mi.swapFreeBytes;
    } else {
      continue;
    }
    std::string_view rest = line.substr(colon + 1);
    auto value = parseU64(nextField(rest));
    std::string_view unit = nextField(rest);
    // "16384 kB" becomes 16777216 bytes. A number with no unit is kept as it is, and a product
    // beyond 64 bits leaves the slot as nullopt. If a key occurs twice, the later line replaces
    // the earlier one, even with nullopt.
    if (value && unit == "kB") {
      value = checkedMul(*value, 1024);
    } else if (value && !unit.empty()) {
      value.reset();  // a unit this parser does not know
    }
    *slot = value;
  }
  return mi;
}

Result<MemoryStats> memoryStats(const Meminfo& mi) {
  if (!mi.memTotalBytes) return fail("meminfo: no MemTotal");
  uint64_t available = 0;
  if (mi.memAvailableBytes) {
    available = *mi.memAvailableBytes;
  } else if (mi.memFreeBytes && mi.inactiveBytes) {
    // This sum stands in only when MemAvailable is absent or did not parse.
    if (__builtin_add_overflow(*mi.memFreeBytes, *mi.inactiveBytes, &available)) {
      return fail("meminfo: MemFree + Inactive overflows");
    }
  } else {
    return fail("meminfo: neither MemAvailable nor MemFree and Inactive");
  }
  MemoryStats s;
  s.totalBytes = *mi.memTotalBytes;
  // The comparison keeps the unsigned subtraction from wrapping when available exceeds the total.
  // With a total of 1000 and 600 available, 400 are used, or 40 percent. freeBytes below is
  // MemFree alone, so used and free need not add up to the total.
  s.usedBytes = available < s.totalBytes ? s.totalBytes - available : 0;
  s.freeBytes = mi.memFreeBytes.value_or(0);
  s.usedPercent =
      s.totalBytes == 0 ? 0 : 100.0 * static_cast<double>(s.usedBytes) / static_cast<double>(s.totalBytes);
  return s;
}

Result<SwapStats> swapStats(const Meminfo& mi) {
  if (!mi.swapTotalBytes || !mi.swapFreeBytes) return fail("meminfo: no SwapTotal or SwapFree");
  SwapStats s;
  s.totalBytes = *mi.swapTotalBytes;
  // As with memory, a free value at or above the total counts as nothing used instead of wrapping.
  s.usedBytes = *mi.swapFreeBytes < s.totalBytes ? s.totalBytes - *mi.swapFreeBytes : 0;
  s.usedPercent =
      s.totalBytes == 0 ? 0 : static_cast<double>(s.usedBytes) / static_cast<double>(s.totalBytes) * 100.0;
  return s;
}

Result<LoadAverages> parseLoadavg(std::string_view text) {
  std::array<double, 3> v{};
  // Only the first three fields are read; whatever follows them on the line is ignored.
  for (double& x : v) {
    auto f = parseDouble(nextField(text));
    if (!f) return fail("loadavg: malformed");
    x = *f;
  }
  return LoadAverages{v[0], v[1], v[2]};
}

std::string decodeOctalEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    // \NNN with a first digit of 0..3, so that the value fits in a byte.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && isOctal(s[i + 2]) &&
        isOctal(s[i + 3])) {
      // For \040 this is 0 x 64 + 4 x 8 + 0 = 32, a blank.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      // Together with the loop's own increment this passes all four characters, so a decoded byte
      // is never scanned again: \134040 gives a backslash followed by the plain digits 040, not a
      // blank.
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace {

// The next field of a mountinfo line. The kernel separates the fields with
// blanks and escapes blanks, tabs, line breaks and backslashes inside them,
// but writes every other byte as it is: a carriage return or any other
// control byte in a path belongs to the field.
std::string_view nextMountField(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  size_t j = i;
  while (j < s.size() && s[j] != ' ') ++j;
  std::string_view field = s.substr(i, j - i);
  s.remove_prefix(j);
  return field;
}

}  // namespace

std::vector<Partition> parseMountinfo(std::string_view text) {
  std::vector<Partition> out;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    // 36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
    std::array<std::string_view, 6> head{};
    size_t n = 0;
    for (; n < head.size(); ++n) {
      head[n] = nextMountField(line);
      if (head[n].empty()) break;
    }
    // n reaches 6 only when every leading field was found; a shorter line is dropped.
    if (n < head.size()) continue;
    // Optional fields up to the lone "-".
    bool separator = false;
    // There may be no optional field at all or several, so the type can be found only by searching
    // for the separator, not by a fixed position.
    for (std::string_view f = nextMountField(line); !f.empty(); f = nextMountField(line)) {
      if (f == "-") {
        separator = true;
        break;
      }
    }
    if (!separator) continue;
    std::string_view fstype = nextMountField(line);
    if (fstype.empty()) continue;
    std::string_view source = nextMountField(line);
    Partition p;
    // Decoding comes after the split, since a decoded blank would otherwise cut a path in two. In
    // the sample line the mount point is head[4], /mnt2, while /mnt1 is passed over, and the
    // options are rw,noatime from before the separator.
    p.device = decodeOctalEscapes(source);
    p.mountpoint = decodeOctalEscapes(head[4]);
    p.fstype = decodeOctalEscapes(fstype);
    p.options = decodeOctalEscapes(head[5]);
    out.push_back(std::move(p));
  }
  return out;
}

Result<DiskUsage> diskUsageFromBlocks(uint64_t frsize, uint64_t blocks, uint64_t bfree, uint64_t bavail) {
  auto total = checkedMul(frsize, blocks);
  auto free = checkedMul(frsize, bavail);
  // More free blocks than blocks would wrap the subtraction, so that case counts as 0 used.
  auto used = checkedMul(frsize, blocks >= bfree ? blocks - bfree : 0);
  if (!total || !free || !used) return fail("statvfs: byte count does not fit in 64 bits");
  DiskUsage u;
  u.totalBytes = *total;
  u.freeBytes = *free;
  u.usedBytes = *used;
  // Blocks free only to privileged users (bfree less bavail) are in neither term. With 100 blocks,
  // 30 free and 20 available, used is 70 and the percentage is 70 / 90, about 77.8, not 70. Adding
  // as doubles avoids a 64-bit overflow.
  double reachable = static_cast<double>(u.usedBytes) + static_cast<double>(u.freeBytes);
  u.usedPercent = reachable == 0 ? 0 : static_cast<double>(u.usedBytes) / reachable * 100.0;
  return u;
}

std::vector<NetCounters> parseNetDev(std::string_view text) {
  std::vector<NetCounters> out;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    std::string_view name = trimBlanksAndLineBreaks(line.substr(0, colon));
    if (name.empty()) continue;
    std::string_view rest = line.substr(colon + 1);
    std::array<uint64_t, 10> v{};
    // A bad counter becomes 0 but still uses up its column, so the transmit counters at indexes 8
    // and 9 stay aligned.
    for (uint64_t& x : v) x = parseU64(nextField(rest)).value_or(0);
    NetCounters c;
    c.name = std::string(name);
    c.bytesRecv = v[0];
    c.packetsRecv = v[1];
    c.bytesSent = v[8];
    c.packetsSent = v[9];
    out.push_back(std::move(c));
  }
  return out;
}

void appendTcpInodes(std::string_view text, std::vector<uint64_t>& out) {
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    std::string_view slot = nextField(line);
    // Rows start with "N:"; the header starts with "sl".
    if (slot.empty() || slot.back() != ':') continue;
    std::string_view f;
    // The slot was field 1, so nine more calls end on field 10. On a short row f ends up empty,
    // which parseU64 rejects.
    for (int i = 1; i <= 9; ++i) f = nextField(line);
    auto inode = parseU64(f);
    // Sockets no longer attached to a file, such as those in TIME_WAIT, show inode 0. Nothing is
    // sorted or deduplicated here, and entries already in out stay.
    if (inode && *inode != 0) out.push_back(*inode);
  }
}

std::optional<uint64_t> parseSocketLink(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  // The prefix has 8 characters, so the shortest link accepted has 10: one digit and the closing
  // bracket. For "socket:[12345]", 14 long, the substring starts at 8 and takes 14 - 8 - 1 = 5
  // characters.
  if (link.size() < kPrefix.size() + 2 || link.substr(0, kPrefix.size()) != kPrefix || link.back() != ']') {
    return std::nullopt;
  }
  return parseU64(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1));
}

}  // namespace orvek::platform::linux_reader
