// Hostile configuration files: binary garbage, documents nested ten thousand
// levels deep, aliases that would expand without bound, very large files.
// Each load runs in a child process, so that a crash shows as a failed test
// and the child's peak memory can be measured; each must end with the
// configuration error or, when the document is valid and its known keys are
// fine, with a successful load.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "config/config.h"
#include "support/hostile_yaml.h"
#include "support/subprocess.h"

namespace orvek::config {
namespace {

using namespace std::chrono_literals;
using testing::laughs;
using testing::randomBytes;

constexpr size_t kMiB = 1 << 20;

// AddressSanitizer keeps freed memory in a quarantine of up to 256 MiB and
// adds shadow memory, so under it the resident size follows the volume of
// allocations rather than what is live: allow for that, which still leaves
// an expansion of the documents below far out of bounds.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerSlackKb = 384 * 1024;
#else
constexpr long kSanitizerSlackKb = 0;
#endif

long residentKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Length-prefixed fields, so that any bytes survive the pipe.
void put(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

std::string take(std::string_view& in) {
  const size_t colon = in.find(':');
  if (colon == std::string_view::npos) return {};
  const size_t n = std::stoul(std::string(in.substr(0, colon)));
  std::string field(in.substr(colon + 1, n));
  in.remove_prefix(std::min(in.size(), colon + 1 + n));
  return field;
}

// What loadConfig gave in a child process, and how far the child's resident
// memory rose above what it started with.
struct ChildLoad {
  bool exitedNormally = false;
  std::optional<Config> cfg;
  std::string error;
  long peakGrowthKb = 0;
};

ChildLoad loadInChild(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    put(out, std::to_string(residentKb()));
    auto r = loadConfig(path);
    if (r) {
      put(out, "ok");
      put(out, r->APIURL);
      put(out, r->Token);
      put(out, std::to_string(r->Interval));
      put(out, r->Debug ? "1" : "0");
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", r->CPUThreshold);
      put(out, buf);
      put(out, r->ReniceEnabled ? "1" : "0");
      put(out, std::to_string(r->ReniceConsecutive));
    } else {
      put(out, "error");
      put(out, r.error().message);
    }
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  struct rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }

  ChildLoad out;
  out.exitedNormally = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string_view in(got);
  const std::string start = take(in);
  if (!out.exitedNormally || start.empty()) return out;
  out.peakGrowthKb = usage.ru_maxrss - std::stol(start);
  if (take(in) == "ok") {
    Config c;
    c.APIURL = take(in);
    c.Token = take(in);
    c.Interval = std::stoll(take(in));
    c.Debug = take(in) == "1";
    c.CPUThreshold = std::strtod(take(in).c_str(), nullptr);
    c.ReniceEnabled = take(in) == "1";
    c.ReniceConsecutive = std::stoll(take(in));
    out.cfg = c;
  } else {
    out.error = take(in);
  }
  return out;
}

// The record of a successful load with the defaults applied, changed by `edit`.
Config loaded(const std::function<void(Config&)>& edit = {}) {
  Config c;
  c.Interval = 30;
  c.CPUThreshold = 90;
  c.ReniceConsecutive = 2;
  if (edit) edit(c);
  return c;
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct HostileCase {
  std::string name;
  std::function<std::string()> document;
  std::optional<Config> want;  // a successful load with this record
  std::string error;           // otherwise the start of the error's text
  size_t memoryMiB = 64;       // the most the load may add to the process
};

void runCases(const std::vector<HostileCase>& cases) {
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("agent.yml", c.document());
    const ChildLoad got = loadInChild(dir.file("agent.yml"));
    ASSERT_TRUE(got.exitedNormally) << "the load crashed or was killed";
    if (c.want) {
      ASSERT_TRUE(got.cfg.has_value()) << got.error;
      EXPECT_EQ(got.cfg->APIURL, c.want->APIURL);
      EXPECT_EQ(got.cfg->Token.size(), c.want->Token.size());
      EXPECT_TRUE(got.cfg->Token == c.want->Token);
      EXPECT_EQ(got.cfg->Interval, c.want->Interval);
      EXPECT_EQ(got.cfg->Debug, c.want->Debug);
      EXPECT_EQ(got.cfg->CPUThreshold, c.want->CPUThreshold);
      EXPECT_EQ(got.cfg->ReniceEnabled, c.want->ReniceEnabled);
      EXPECT_EQ(got.cfg->ReniceConsecutive, c.want->ReniceConsecutive);
    } else {
      ASSERT_FALSE(got.cfg.has_value()) << "the load succeeded";
      EXPECT_TRUE(got.error.starts_with(c.error)) << got.error.substr(0, 300);
    }
    EXPECT_LT(got.peakGrowthKb, static_cast<long>(c.memoryMiB * 1024) + kSanitizerSlackKb)
        << "peak memory growth in KiB";
  }
}

const char kInvalid[] = "config YAML inválido: yaml: line ";

TEST(HostileConfig, BinaryGarbage) {
  runCases({
      {"a mebibyte of random bytes", [] { return randomBytes(kMiB, 7); }, std::nullopt, kInvalid},
      {"NUL bytes after valid keys", [] { return "interval: 5\n" + std::string(1000, '\0'); }, std::nullopt,
       kInvalid},
      {"invalid UTF-8 in a value", [] { return std::string("token: abc\xff\xfe\n"); }, std::nullopt,
       kInvalid},
      {"UTF-16 byte order mark and random bytes", [] { return "\xff\xfe" + randomBytes(4096, 11); },
       std::nullopt, kInvalid},
      {"an executable's header",
       [] {
         return std::string(
                    "\x7f"
                    "ELF\x02\x01\x01",
                    7) +
                std::string(64, '\0');
       },
       std::nullopt, kInvalid},
      {"control bytes in a plain scalar", [] { return std::string("token: a\x01\x02\x1b[0m\n"); },
       std::nullopt, kInvalid},
      // A UTF-8 byte order mark is not garbage: the keys after it count.
      {"UTF-8 byte order mark before the keys", [] { return std::string("\xEF\xBB\xBFinterval: 7\n"); },
       loaded([](Config& c) { c.Interval = 7; }), ""},
  });
}

TEST(HostileConfig, NestedTenThousandLevelsDeep) {
  const size_t n = 10000;
  const auto loadedInterval5 = loaded([](Config& c) { c.Interval = 5; });
  runCases({
      // Valid documents whose known keys are fine load, the deep part ignored.
      {"block lists under an ignored key", [&] { return "x:\n" + repeat("- ", n) + "1\ninterval: 5\n"; },
       loadedInterval5, ""},
      {"block mappings under an ignored key",
       [&] {
         std::string doc = "x:\n";
         for (size_t i = 1; i <= 2000; ++i) doc += std::string(i, ' ') + "k:\n";
         return doc + "interval: 5\n";
       },
       loadedInterval5, ""},
      {"64 flow lists under an ignored key",
       [] { return "x: " + std::string(64, '[') + std::string(64, ']') + "\ninterval: 5\n"; },
       loadedInterval5, ""},
      {"64 flow mappings under an ignored key",
       [] { return "x: " + repeat("{a: ", 64) + "1" + std::string(64, '}') + "\ninterval: 5\n"; },
       loadedInterval5, ""},
      // Flow levels are counted on their own: 64 of them below a deep block.
      {"64 flow lists inside 5000 block levels",
       [] {
         return "x:\n" + repeat("- ", 5000) + std::string(64, '[') + std::string(64, ']') + "\ninterval: 5\n";
       },
       loadedInterval5, ""},
      {"flow lists as a field's value",
       [&] { return "debug: " + std::string(20, '[') + std::string(20, ']') + "\n"; }, std::nullopt,
       std::string(kInvalid) + "1: "},
      {"unclosed flow lists", [&] { return "x: " + std::string(n, '['); }, std::nullopt, kInvalid},
      // Every token inside brackets costs the reader a step per open flow
      // level, so a deep flow document is refused at once, at the line of the
      // offending level, before the rest of it is read.
      {"65 flow lists under an ignored key",
       [] { return "x:\n  " + std::string(65, '[') + std::string(65, ']') + "\ninterval: 5\n"; },
       std::nullopt, std::string(kInvalid) + "2: flow collections nested deeper than 64 levels"},
      {"ten thousand flow mappings under an ignored key",
       [&] { return "x: " + repeat("{a: ", n) + "1" + std::string(n, '}') + "\ninterval: 5\n"; },
       std::nullopt, std::string(kInvalid) + "1: flow collections nested deeper than 64 levels"},
      {"twenty thousand block levels under an ignored key",
       [&] { return "x:\n" + repeat("- ", 2 * n) + "1\ninterval: 5\n"; }, std::nullopt,
       std::string(kInvalid) + "2: nesting deeper than 10000 levels"},
  });
}

TEST(HostileConfig, AliasesThatWouldExpandWithoutBound) {
  const std::string longText(8 * kMiB, 'x');
  runCases({
      {"ten levels of ten list aliases", [] { return laughs(false) + "interval: 5\ntoken: t\n"; },
       loaded([](Config& c) {
         c.Interval = 5;
         c.Token = "t";
       }),
       ""},
      {"ten levels of ten mapping aliases", [] { return laughs(true) + "renice_enabled: yes\n"; },
       loaded([](Config& c) { c.ReniceEnabled = true; }), ""},
      {"the top of the tree as a field's value", [] { return laughs(false) + "debug: *l9\n"; }, std::nullopt,
       std::string(kInvalid) + "11: cannot decode a list as a boolean for debug"},
      {"an alias inside the collection it names", [] { return "x: &a [*a, [*a, {k: *a}]]\ninterval: 3\n"; },
       loaded([](Config& c) { c.Interval = 3; }), ""},
      {"an alias to an anchor never defined", [] { return "interval: *nowhere\n"; }, std::nullopt,
       std::string(kInvalid) + "1: unknown anchor \"nowhere\""},
      // One long anchored text, named by a million aliases: one copy of it,
      // not eight mebibytes per alias.
      {"a long text named a million times in an ignored list",
       [&] { return "a: &a " + longText + "\nb: [" + repeat("*a, ", 1000000) + "*a]\ntoken: t\n"; },
       loaded([](Config& c) { c.Token = "t"; }), "", 128},
      {"a long text named by many ignored keys",
       [&] {
         std::string doc = "a: &a " + longText + "\n";
         for (int i = 0; i < 200000; ++i) doc += "k" + std::to_string(i) + ": *a\n";
         return doc;
       },
       loaded(), "", 128},
      {"a long text named as the token", [&] { return "a: &a " + longText + "\ntoken: *a\n"; },
       loaded([&](Config& c) { c.Token = longText; }), "", 128},
      {"a long key named again and again",
       [&] { return "? &k " + longText + "\n: 1\n" + repeat("? *k\n: 1\n", 300000); }, std::nullopt,
       std::string(kInvalid) + "3: key \"" + std::string(64, 'x') + "...\" given twice (first on line 1)",
       128},
      {"a field given a long text again and again",
       [&] { return "a: &a " + longText + "\n" + repeat("token: *a\n", 300000); }, std::nullopt,
       std::string(kInvalid) + "3: key \"token\" given twice (first on line 2)", 128},
  });
}

TEST(HostileConfig, VeryLargeFiles) {
  const size_t big = 32 * kMiB;
  const std::string bigToken(kMiB, 't');
  runCases({
      {"32 MiB of comments before the keys",
       [&] { return repeat("# " + std::string(61, 'c') + "\n", big / 64) + "interval: 9\ndebug: on\n"; },
       loaded([](Config& c) {
         c.Interval = 9;
         c.Debug = true;
       }),
       "", 160},
      {"a 32 MiB text under an ignored key",
       [&] { return "x: " + std::string(big, 'v') + "\ncpu_threshold: 75.5\n"; },
       loaded([](Config& c) { c.CPUThreshold = 75.5; }), "", 320},
      {"a list of two million entries under an ignored key",
       [] { return "x:\n" + repeat("- abcdefghijklmn\n", 2000000) + "renice_consecutive: 4\n"; },
       loaded([](Config& c) { c.ReniceConsecutive = 4; }), "", 160},
      {"a mebibyte token", [&] { return "token: " + bigToken + "\n"; },
       loaded([&](Config& c) { c.Token = bigToken; }), ""},
  });

  // Past the reader's size cap the file is refused as unreadable, naming it.
  testing::TempDir dir;
  dir.write("agent.yml", "x: " + std::string(orvek::kMaxFileBytes, 'v') + "\n");
  const ChildLoad got = loadInChild(dir.file("agent.yml"));
  ASSERT_TRUE(got.exitedNormally);
  ASSERT_FALSE(got.cfg.has_value());
  EXPECT_TRUE(got.error.starts_with("no se pudo leer " + dir.file("agent.yml") + ": ")) << got.error;
  EXPECT_LT(got.peakGrowthKb, 256L * 1024 + kSanitizerSlackKb);
}

}  // namespace
}  // namespace orvek::config
