/*
 * Feeds literal text in the kernel's and os-release formats to the parsers and compares the
 * results with values worked out by hand, so no outcome depends on the machine running the tests.
 * Most inputs sit in small tables walked by a loop, with good and malformed rows side by side. The
 * memory and swap tests chain two steps: parseMeminfo reads the text, and its result goes straight
 * into memoryStats or swapStats, which do the arithmetic and decide on failure. The tests share no
 * state and can run in any order.
 */
#include "platform/linux/proc_parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvek::platform::linux_reader {
namespace {

// The whole text must be digits and the value must fit in 64 bits. 18446744073709551615 is 2^64 -
// 1 and passes; one more gives no value instead of wrapping to 0. A sign, a blank or a trailing
// letter refuses the whole text, so "12a" is not read as 12.
TEST(ParseU64, AcceptsOnlyWholeDecimalsThatFit) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"zero", "0", 0},
      {"largest", "18446744073709551615", UINT64_MAX},
      {"one past largest", "18446744073709551616", std::nullopt},
      {"far too long", "999999999999999999999999", std::nullopt},
      {"empty", "", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"plus sign", "+1", std::nullopt},
      {"trailing garbage", "12a", std::nullopt},
      {"blank inside", "1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every row fails at the same source line, so the trace is what names the row in a failure
    // message.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseU64(c.text), c.want);
  }
}

TEST(ParseCpuTimes, ReadsTheTotalLineAndZeroesStatesOldKernelsLack) {
  // The total line holds ten different numbers, so a counter read from a neighbouring column shows
  // up at once. The cpu0 line holds only ones, which would betray a parser that took the
  // per-processor line.
  auto full = parseCpuTimes("cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1 1 1\n");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->user, 1u);
  EXPECT_EQ(full->idle, 4u);
  EXPECT_EQ(full->iowait, 5u);
  EXPECT_EQ(full->steal, 8u);
  EXPECT_EQ(full->guest, 9u);
  EXPECT_EQ(full->guestNice, 10u);

  // Four counters are enough: the ones after idle then read as 0. The table below shows that three
  // are too few.
  auto old = parseCpuTimes("cpu 10 20 30 40\n");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->idle, 40u);
  EXPECT_EQ(old->iowait, 0u);
  EXPECT_EQ(old->guestNice, 0u);

  struct Case {
    const char* name;
    std::string_view text;
  };
  // One bad counter fails the whole line here, unlike parseNetDev below, where an overflowing
  // counter becomes 0 and the rest of the row is kept.
  const Case bad[] = {
      {"three states", "cpu 1 2 3\n"},
      {"per-processor line first", "cpu0 1 2 3 4\n"},
      {"overflowing counter", "cpu 1 2 3 18446744073709551616\n"},
      {"garbage counter", "cpu 1 2 x 4\n"},
      {"empty", ""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseCpuTimes(c.text).has_value());
  }
}

TEST(ParseBootTime, FindsTheLineAfterLongOnesAndFailsWithoutIt) {
  // The intr line is over 100,000 characters long, as it can be on machines with many interrupts.
  // A reader with a fixed line length would lose btime behind it.
  std::string stat = "cpu 1 2 3 4\nintr " + std::string(100000, '1') + "\nbtime 1700000000\n";
  EXPECT_EQ(parseBootTime(stat), 1700000000u);
  EXPECT_FALSE(parseBootTime("cpu 1 2 3 4\n").has_value());
  EXPECT_FALSE(parseBootTime("btime soon\n").has_value());
}

TEST(ParseOsRelease, LowerCasesAndStripsQuotes) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string id, version;
  };
  // A key must match in full, so ID_LIKE, VERSION_ID_X and the commented ID set nothing. White
  // space goes both outside the quotes and inside them. A missing key leaves an empty string,
  // which is not treated as an error.
  const Case cases[] = {
      {"plain", "ID=debian\nVERSION_ID=12\n", "debian", "12"},
      {"double quotes and case", "ID=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", "ubuntu", "22.04"},
      {"single quotes", "ID='rhel'\nVERSION_ID='9.3'\n", "rhel", "9.3"},
      {"white space around", "VERSION_ID=\" 3.19 \"\nID= alpine \n", "alpine", "3.19"},
      {"no version", "ID=arch\nBUILD_ID=rolling\n", "arch", ""},
      {"comments and look-alike keys", "# ID=fake\nID_LIKE=debian\nVERSION_ID_X=1\n", "", ""},
      {"empty file", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OsRelease r = parseOsRelease(c.text);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.versionId, c.version);
  }
  // A real tab inside the value goes too.
  EXPECT_EQ(parseOsRelease("VERSION_ID=\"1\t2\"\n").versionId, "12");
}

TEST(Meminfo, UsesMemAvailableOrFreePlusInactive) {
  auto modern = memoryStats(parseMeminfo(
      "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nInactive: 300 kB\nActive(file): 5 kB\n"));
  // Used is total minus available: 1000 - 600 = 400 kB, or 40 percent. Free is MemFree alone, 100
  // kB, so used and free need not add up to the total. Falling back to free plus inactive here
  // would wrongly give 600 kB used.
  ASSERT_TRUE(modern.has_value());
  EXPECT_EQ(modern->totalBytes, 1024000u);
  EXPECT_EQ(modern->usedBytes, 400u * 1024);
  EXPECT_EQ(modern->freeBytes, 100u * 1024);
  EXPECT_DOUBLE_EQ(modern->usedPercent, 40.0);

  // Before MemAvailable existed: "Inactive(file)" must not be taken for "Inactive".
  auto old = memoryStats(
      parseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nInactive(file): 999 kB\nInactive: 300 kB\n"));
  // Available is estimated as 100 + 300 = 400 kB, leaving 600 kB used. Taking the 999 kB of
  // "Inactive(file)" would make available 1099 kB, more than the total.
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->usedBytes, 600u * 1024);
  EXPECT_DOUBLE_EQ(old->usedPercent, 60.0);

  struct Case {
    const char* name;
    std::string_view text;
  };
  // MemFree alone does not stand in for available memory. In the last row the number itself fits
  // in 64 bits, but multiplying it by 1024 to get bytes does not, and that must fail instead of
  // wrapping.
  const Case bad[] = {
      {"no MemTotal", "MemFree: 1 kB\nMemAvailable: 1 kB\n"},
      {"no way to tell available", "MemTotal: 10 kB\nMemFree: 1 kB\n"},
      {"total overflows in bytes", "MemTotal: 18446744073709551615 kB\nMemAvailable: 1 kB\n"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(memoryStats(parseMeminfo(c.text)).has_value());
  }
}

TEST(Meminfo, SwapUsedAndPercent) {
  auto s = swapStats(parseMeminfo("SwapTotal: 2000 kB\nSwapFree: 1500 kB\n"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->totalBytes, 2000u * 1024);
  EXPECT_EQ(s->usedBytes, 500u * 1024);
  EXPECT_DOUBLE_EQ(s->usedPercent, 25.0);

  // A machine without swap is a valid answer, not a failure. The percentage must avoid 0 / 0,
  // whose NaN would not compare equal to 0.0.
  auto none = swapStats(parseMeminfo("SwapTotal: 0 kB\nSwapFree: 0 kB\n"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->usedPercent, 0.0);

  // A missing SwapFree fails; reading it as 0 would report the swap as completely full.
  EXPECT_FALSE(swapStats(parseMeminfo("SwapTotal: 10 kB\n")).has_value());
}

TEST(ParseLoadavg, ThreeRealsOrFailure) {
  // Only the first three fields count; the task counts and the last PID after them are ignored.
  auto l = parseLoadavg("0.52 1.239 12.00 3/245 6492\n");
  ASSERT_TRUE(l.has_value());
  EXPECT_DOUBLE_EQ(l->load1, 0.52);
  EXPECT_DOUBLE_EQ(l->load5, 1.239);
  EXPECT_DOUBLE_EQ(l->load15, 12.0);
  EXPECT_FALSE(parseLoadavg("0.52 1.2\n").has_value());
  EXPECT_FALSE(parseLoadavg("").has_value());
}

TEST(DecodeOctalEscapes, DecodesTheKernelEscapesByteForByte) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string want;
  };
  // An escape is a backslash and three octal digits of at most 377; anything else stays as
  // written, such as \400, which is 256 and no byte. Decoding is a single pass: \134040 gives a
  // backslash followed by 040, which must not be decoded again into a blank. The NUL row passes a
  // length of 4, since a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"blank", "/mnt/my\\040disk", "/mnt/my disk"},
      {"tab and line break", "/a\\011b\\012c", "/a\tb\nc"},
      {"backslash", "/back\\134slash", "/back\\slash"},
      {"encoded backslash before digits", "/x\\134040", "/x\\040"},
      {"any byte", "/caf\\303\\251", "/caf\xc3\xa9"},
      {"NUL byte", "/a\\000b", std::string("/a\0b", 4)},
      {"too few digits at the end", "/a\\04", "/a\\04"},
      {"not octal", "/a\\089", "/a\\089"},
      {"above a byte", "/a\\400", "/a\\400"},
      {"lone backslash at the end", "/a\\", "/a\\"},
      {"nothing to decode", "/plain", "/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeOctalEscapes(c.in), c.want);
  }
}

TEST(ParseMountinfo, TakesMountPointAndTypeAroundOptionalFields) {
  auto parts = parseMountinfo(
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "28 1 254:1 / / rw,relatime - ext4 /dev/vda1 rw\n"
      "40 28 0:5 / /with\\040blank rw shared:1 master:2 propagate_from:3 - fuse.my\\040fs dev\\040x rw\n"
      "truncated line\n"
      "41 28 0:6 / /no-separator rw shared:1 tmpfs tmpfs rw\n"
      "42 28 0:7 / /no-type rw -\n"
      "\n"
      "43 28 0:8 / /no-source rw - tmpfs\n");
  // Four of the eight lines survive. The number of optional fields before the lone "-" varies
  // (one, none and three here), so the type has to be found from that separator and not at a fixed
  // position. Lines without a separator or a type are dropped, while a missing source only leaves
  // the device empty.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].mountpoint, "/mnt2");
  EXPECT_EQ(parts[0].fstype, "ext3");
  EXPECT_EQ(parts[0].device, "/dev/root");
  // These are the options of the mount itself, from before the separator, not the file system's
  // "rw,errors=continue" at the end of the line.
  EXPECT_EQ(parts[0].options, "rw,noatime");
  EXPECT_EQ(parts[1].mountpoint, "/");
  EXPECT_EQ(parts[2].mountpoint, "/with blank");
  EXPECT_EQ(parts[2].fstype, "fuse.my fs");
  EXPECT_EQ(parts[2].device, "dev x");
  EXPECT_EQ(parts[3].mountpoint, "/no-source");
  EXPECT_EQ(parts[3].device, "");
}

TEST(DiskUsageFromBlocks, ReservedBlocksCountNeitherUsedNorFree) {
  auto u = diskUsageFromBlocks(4096, 1'000'000, 100'000, 50'000);
  // Used is total minus free, 900,000 blocks, while free reports the 50,000 available to ordinary
  // users. The percentage is taken over 900,000 + 50,000, so the 50,000 reserved blocks are left
  // out of it and the result is about 94.7, not 90.
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->totalBytes, 4096u * 1'000'000);
  EXPECT_EQ(u->usedBytes, 4096u * 900'000);
  EXPECT_EQ(u->freeBytes, 4096u * 50'000);
  EXPECT_DOUBLE_EQ(u->usedPercent, 900'000.0 / 950'000.0 * 100.0);

  // Beyond 16 TiB with 4 KiB blocks: no 32-bit truncation anywhere.
  auto big = diskUsageFromBlocks(4096, 1ull << 33, 1ull << 32, 1ull << 32);
  ASSERT_TRUE(big.has_value());
  // 2^12 bytes times 2^33 blocks is 2^45. A block count squeezed into 32 bits would become 0.
  EXPECT_EQ(big->totalBytes, 1ull << 45);

  auto empty = diskUsageFromBlocks(4096, 0, 0, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->usedPercent, 0.0);

  // More free than total blocks (a confused file system): nothing used, not a wrap.
  auto odd = diskUsageFromBlocks(4096, 10, 20, 10);
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->usedBytes, 0u);

  // 2^20 times 2^50 is 2^70, which does not fit in 64 bits, so there is no result.
  EXPECT_FALSE(diskUsageFromBlocks(1ull << 20, 1ull << 50, 0, 0).has_value());
}

TEST(ParseNetDev, NamesAndTheFourCounters) {
  auto ifs = parseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
      "colls "
      "carrier compressed\n"
      "    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0     "
      "0  "
      "     0          0\n"
      "eth0.100:123456789012 5 0 0 0 0 0 0 987654321098 6 0 0 0 0 0 0\n"
      "wg-a@b: 99999999999999999999 7 0 0 0 0 0 0 1 8 0 0 0 0 0 0\n"
      " short: 1 2\n");
  // The two heading lines give no entry. Bytes and packets received are the first and second
  // numbers after the colon, bytes and packets sent the ninth and tenth. The eth0.100 row has no
  // blank after the colon, so splitting on blanks alone would glue the name to the first counter.
  ASSERT_EQ(ifs.size(), 4u);
  EXPECT_EQ(ifs[0].name, "lo");
  EXPECT_EQ(ifs[0].bytesRecv, 3267u);
  EXPECT_EQ(ifs[0].packetsSent, 29u);
  EXPECT_EQ(ifs[1].name, "eth0.100");
  EXPECT_EQ(ifs[1].bytesRecv, 123456789012u);
  EXPECT_EQ(ifs[1].packetsRecv, 5u);
  EXPECT_EQ(ifs[1].bytesSent, 987654321098u);
  EXPECT_EQ(ifs[1].packetsSent, 6u);
  // An overflowing counter costs only itself.
  EXPECT_EQ(ifs[2].name, "wg-a@b");
  EXPECT_EQ(ifs[2].bytesRecv, 0u);
  EXPECT_EQ(ifs[2].packetsRecv, 7u);
  EXPECT_EQ(ifs[2].packetsSent, 8u);
  // A row cut after two counters is still listed, with the counters it lacks at 0.
  EXPECT_EQ(ifs[3].name, "short");
  EXPECT_EQ(ifs[3].packetsRecv, 2u);
  EXPECT_EQ(ifs[3].bytesSent, 0u);
}

TEST(TcpTables, InodesOfEveryRowButZero) {
  std::vector<uint64_t> inodes;
  appendTcpInodes(
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 11 1 0 100 "
      "0 "
      "0 10 0\n"
      "   1: 0100007F:C351 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n"
      "  10: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 12 1 0\n"
      "   3: cut short\n",
      inodes);
  // The inode is the tenth field of a row but the twelfth word of the heading, because the rows
  // join the queue and timer pairs with colons. Row 1 has inode 0, so no process can be matched to
  // it, and it is left out like the row cut short.
  EXPECT_EQ(inodes, (std::vector<uint64_t>{11, 12}));
}

TEST(ParseSocketLink, OnlySocketLinksGiveAnInode) {
  struct Case {
    const char* name;
    std::string_view link;
    std::optional<uint64_t> want;
  };
  // The prefix must open the link and the bracket must close it. A regular file whose path merely
  // contains "socket:[1]" would otherwise pass for a socket.
  const Case cases[] = {
      {"socket", "socket:[12345]", 12345},
      {"pipe", "pipe:[12345]", std::nullopt},
      {"file", "/tmp/socket:[1]", std::nullopt},
      {"empty inode", "socket:[]", std::nullopt},
      {"no closing bracket", "socket:[12", std::nullopt},
      {"garbage inode", "socket:[1x]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseSocketLink(c.link), c.want);
  }
}

}  // namespace
}  // namespace orvek::platform::linux_reader
