/*
 * Checks log entries from the logging calls down to the bytes that leave the process. LogTest
 * installs an FdLogSink over a temporary file, reads the file back and strips the time with
 * bodyAfterPrefix. The current sink is shared by all threads, so a test that swaps it must put the
 * old one back before its own sink goes away. The death tests run fatalf in a child process and
 * match its standard error and exit code. The journal tests check the priority rules as plain
 * functions first, then together in such a child.
 */
#include "logging/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/subprocess.h"

namespace orvek::logging {
namespace {

// The text after a "YYYY/MM/DD HH:MM:SS " prefix, or nullopt when s does not
// begin with one.
std::optional<std::string> bodyAfterPrefix(const std::string& s) {
  // A d stands for one digit and any other character for itself. Only the shape counts, so
  // 9999/99/99 would pass as a date. The closing blank is part of the prefix.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  // A prefix with nothing after it gives an empty string, not nullopt, so callers can tell an
  // empty body from a missing prefix.
  return s.substr(kShape.size());
}

// Sends the log through the descriptor sink to a file in a fresh temporary
// folder and reads it back.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_APPEND is what makes clear() work: truncating does not move the write offset, so after the
    // 25 bytes of a "hola" entry the next one would start at 25 behind a run of NUL bytes. O_RDWR
    // lets contents() read through the same descriptor.
    fd_ = ::open(dir_.file("log").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    sink_ = std::make_unique<FdLogSink>(fd_);
    setLogSink(sink_.get());
  }
  void TearDown() override {
    // The sink is taken out before its descriptor closes and before the fixture destroys it, so
    // the log is not left pointing at a dead object.
    setLogSink(nullptr);
    if (fd_ >= 0) ::close(fd_);
  }
  std::string contents() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    off_t off = 0;
    // pread keeps its own offset and leaves the descriptor's alone. The loop is needed because one
    // entry can exceed the buffer, as the 200000 byte one does. A read error ends it like the end
    // of the file.
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  void clear() { ASSERT_EQ(::ftruncate(fd_, 0), 0); }

  testing::TempDir dir_;
  // Stays -1 when the open in SetUp fails; TearDown still runs then and must not close anything.
  int fd_ = -1;
  std::unique_ptr<FdLogSink> sink_;
};

TEST_F(LogTest, PrefixAndLineBreak) {
  struct Case {
    const char* name;
    const char* message;
    const char* body;  // what follows the one prefix
  } cases[] = {
      {"line break added", "hola", "hola\n"},
      {"line break not doubled", "hola\n", "hola\n"},
      {"empty message", "", "\n"},
      {"two breaks kept", "a\n\n", "a\n\n"},
      {"multi-line: prefix on the first line only", "📊 Métricas:\n{\n  \"a\": 1\n}",
       "📊 Métricas:\n{\n  \"a\": 1\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entry points must give the same bytes. The message goes to logf as an argument of "%s",
    // so it is not read as a format.
    for (int viaLogf = 0; viaLogf < 2; ++viaLogf) {
      clear();
      if (viaLogf)
        logf("%s", c.message);
      else
        logLine(c.message);
      const std::string got = contents();
      EXPECT_EQ(bodyAfterPrefix(got), c.body) << (viaLogf ? "logf" : "logLine") << ": " << got;
    }
  }
}

TEST_F(LogTest, FormatsLikePrintf) {
  // 95.25 is exact in binary and lies halfway, so rounding goes to the even digit and gives 95.2,
  // while 61.47 rounds up to 61.5.
  logf("✅ Heartbeat | RAM: %.1f%% | CPU: %.1f%% | TCP: %d | Procs: %d", 61.47, 95.25, 85, 10);
  const std::string got = contents();
  EXPECT_EQ(bodyAfterPrefix(got), "✅ Heartbeat | RAM: 61.5% | CPU: 95.2% | TCP: 85 | Procs: 10\n") << got;
}

TEST_F(LogTest, PrefixIsLocalTime) {
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned. Later oldTz is only
  // tested for null, to choose between restoring the variable and removing it.
  const std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "ORV-5:30", 1);  // fixed offset, far from UTC
  ::tzset();
  auto stamp = [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf);
  };
  // The clock may tick while the entry is written, so its time may match the stamp taken before or
  // the one taken after.
  const std::string before = stamp();
  logLine("x");
  const std::string after = stamp();
  if (oldTz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  const std::string got = contents();
  EXPECT_TRUE(got == before + "x\n" || got == after + "x\n") << got << " vs " << before;
}

TEST_F(LogTest, LongEntryIsWrittenWhole) {
  const std::string big(200000, 'z');
  // The words on both sides of the long run show a cut at either end: a shortened entry would lose
  // " fin".
  logf("inicio %s fin", big.c_str());
  EXPECT_EQ(bodyAfterPrefix(contents()), "inicio " + big + " fin\n");
}

TEST_F(LogTest, EntriesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kEach = 300;
  // The body names its thread and has a letter and length of its own: thread 3 logs "3 " and 1003
  // times d. A piece of another thread's entry therefore breaks the comparison.
  auto bodyOf = [](int t) {
    return std::to_string(t) + " " + std::string(1000 + t, static_cast<char>('a' + t));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bodyOf] {
      const std::string body = bodyOf(t);
      for (int i = 0; i < kEach; ++i) logf("%s", body.c_str());
    });
  }
  for (auto& th : threads) th.join();
  const std::string got = contents();
  std::vector<int> perThread(kThreads, 0);
  size_t pos = 0;
  while (pos < got.size()) {
    const size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const auto maybe = bodyAfterPrefix(got.substr(pos, nl - pos));
    ASSERT_TRUE(maybe.has_value()) << got.substr(pos, 80);
    const std::string& body = *maybe;
    // Reads a single digit, which is enough only while kThreads is at most 10.
    const int t = body.empty() ? -1 : body[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << body.substr(0, 80);
    ASSERT_EQ(body, bodyOf(t));
    ++perThread[t];
    pos = nl + 1;
  }
  // Intact lines alone would not reveal a lost entry, so each thread's 300 are counted as well.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kEach) << t;
}

TEST_F(LogTest, FailedWriteIsIgnoredAndErrnoKept) {
  const int bad = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // writes fail with EBADF
  ASSERT_GE(bad, 0);
  FdLogSink failing(bad);
  setLogSink(&failing);
  errno = 0;
  logf("se pierde %d", 1);
  logLine("también");
  // Checked before close, which could set errno itself.
  EXPECT_EQ(errno, 0);
  ::close(bad);
  // The failing sink is a local object, so the log must leave it before the test returns. The
  // entry that follows shows that an earlier failure does not stop later ones.
  setLogSink(sink_.get());
  logLine("después");
  EXPECT_EQ(bodyAfterPrefix(contents()), "después\n");
}

TEST_F(LogTest, HandedInSinkGetsEachEntryWholeAndNests) {
  std::vector<std::string> caught;
  {
    orvek::testing::LogCapture outer;
    {
      orvek::testing::LogCapture inner;
      logf("📊 Métricas:\n%s", "{\n  \"a\": 1\n}");
      // Copied out because the inner capture ends with this block, and its end gives the log back
      // to the outer one.
      caught = inner.entries();
    }
    logLine("fuera");
    // Exactly one entry: what the inner capture caught was not passed on to the outer one.
    ASSERT_EQ(outer.entries().size(), 1u);
    EXPECT_EQ(bodyAfterPrefix(outer.entries()[0]), "fuera\n");
  }
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_EQ(bodyAfterPrefix(caught[0]), "📊 Métricas:\n{\n  \"a\": 1\n}\n");
  EXPECT_EQ(contents(), "") << "nothing reached the sink the captures replaced";
  logLine("de vuelta");
  EXPECT_EQ(bodyAfterPrefix(contents()), "de vuelta\n");
}

TEST(LogDeathTest, FatalWritesTheEntryAndExitsWithOne) {
  // In this style the child runs the test binary again instead of going on from a bare fork, so it
  // does not inherit threads in an unknown state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setLogSink(nullptr);
  EXPECT_EXIT(fatalf("api_url y token son requeridos"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} api_url y token son requeridos\n$");
  EXPECT_EXIT(
      fatalf("Error cargando config: %s\nUso: orvek-agent --api-url=https://... --token=...", "x: y"),
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9/]+ [0-9:]+ Error cargando config: x: y\nUso: orvek-agent --api-url=https://\\.\\.\\. "
      "--token=\\.\\.\\.\n$");
}

// The marker at the very start decides: ⚠️ gives a warning and ❌ an error. A fatal message is an
// error without any marker, and everything else is information.
TEST(JournalPriorityTest, FailuresAreWarningsOrErrorsAndTheRestInfo) {
  struct Case {
    const char* message;
    bool fatal;
    LogPriority want;
  } cases[] = {
      {"⚠️  Error enviando heartbeat: API respondió 503", false, LogPriority::kWarning},
      {"⚠️  CPU alta: 97.0% (reporte 1/2)", false, LogPriority::kWarning},
      {"❌ renice falló para PID 7 (x): exit status 1", false, LogPriority::kError},
      {"api_url y token son requeridos", true, LogPriority::kError},
      {"Error cargando config: x\nUso: orvek-agent --api-url=https://... --token=...", true,
       LogPriority::kError},
      {"🚀 orvek-agent iniciado | API: http://h | Intervalo: 30s", false, LogPriority::kInfo},
      {"✅ Heartbeat | RAM: 1.0% | CPU: 2.0% | TCP: 3 | Procs: 4", false, LogPriority::kInfo},
      {"🔧 renice +19 aplicado a x (PID 7, CPU 99.0%)", false, LogPriority::kInfo},
      {"📊 Métricas:\n{\n}", false, LogPriority::kInfo},
      // Only a leading marker counts.
      {"✅ Heartbeat con ⚠️ en el texto", false, LogPriority::kInfo},
      {"", false, LogPriority::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(messagePriority(c.message, c.fatal), c.want);
  }
}

TEST(JournalPriorityTest, JournalStreamMustNameExactlyThisDeviceAndInode) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"64769:123456", true},
      {"64769:123457", false},
      {"64768:123456", false},
      {"", false},
      {"64769", false},
      {":123456", false},
      {"64769:", false},
      {"64769:123456x", false},
      {" 64769:123456", false},
      {"+64769:123456", false},
      {"64769:-123456", false},
      {"64769:123456:1", false},
      {"99999999999999999999999:123456", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The whole value must be the two decimal numbers with one colon between them. Signs, blanks
    // and trailing characters are refused, and so is a number too large for 64 bits, which must
    // not wrap round to a match.
    EXPECT_EQ(namesJournalStream(c.value, 64769, 123456), c.want);
  }
}

TEST(JournalPriorityTest, EveryLineOfAnEntryCarriesThePrefix) {
  EXPECT_EQ(withJournalPriority("2024/05/06 07:08:09 ⚠️  x\n", LogPriority::kWarning),
            "<4>2024/05/06 07:08:09 ⚠️  x\n");
  // journald splits a write into lines and reads a prefix on each.
  EXPECT_EQ(withJournalPriority("t Error cargando config: e\nUso: u\n", LogPriority::kError),
            "<3>t Error cargando config: e\n<3>Uso: u\n");
  // The empty second line gets its prefix too, but nothing follows the final line break.
  EXPECT_EQ(withJournalPriority("t a\n\n", LogPriority::kInfo), "<6>t a\n<6>\n");
}

// The decision itself, in a fresh process whose standard error is a file:
// the same file named by JOURNAL_STREAM gets prefixes, any other value
// leaves the bytes as they are.
TEST(LogDeathTest, StandardErrorNamedByJournalStreamGetsPriorities) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Must run inside the child, because only there is standard error the file that the death test
  // captures. Adding 1 to the inode names a different file. If fstat fails, abort ends the child
  // by a signal, which does not count as exit code 1, so the test fails.
  auto nameStandardError = [](bool same) {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) std::abort();
    const std::string value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (same ? 0 : 1));
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
  };
  setLogSink(nullptr);
  // The pattern covers the whole output: each entry has the priority of its own marker, and the
  // second line of the fatal one repeats <3> without repeating the time.
  EXPECT_EXIT(
      {
        nameStandardError(true);
        logLine("✅ Heartbeat");
        logf("⚠️  Error enviando heartbeat: %s", "x");
        fatalf("Error cargando config: %s\nUso: u", "y");
      },
      ::testing::ExitedWithCode(1),
      "^<6>[0-9/]+ [0-9:]+ ✅ Heartbeat\n<4>[0-9/]+ [0-9:]+ ⚠️  Error enviando heartbeat: x\n"
      "<3>[0-9/]+ [0-9:]+ Error cargando config: y\n<3>Uso: u\n$");
  // The variable is set here too but names another file, so its mere presence must not bring in
  // prefixes. Each child sets it in its own environment, and the test process keeps its own.
  EXPECT_EXIT(
      {
        nameStandardError(false);
        logf("⚠️  Error enviando heartbeat: %s", "x");
        fatalf("api_url y token son requeridos");
      },
      ::testing::ExitedWithCode(1),
      "^[0-9/]+ [0-9:]+ ⚠️  Error enviando heartbeat: x\n[0-9/]+ [0-9:]+ api_url y token son "
      "requeridos\n$");
}

}  // namespace
}  // namespace orvek::logging
