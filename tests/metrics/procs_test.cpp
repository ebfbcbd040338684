// The top-processes sampler: candidates by memory, the ten largest with a
// name reported with their CPU, and every failure of a query left harmless.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/samplers.h"
#include "platform/linux/linux_reader.h"
#include "support/fake_reader.h"

namespace orvek::metrics {
namespace {

using testing::fakeFailure;
using testing::FakeReader;

constexpr uint64_t kMiB = 1u << 20;

std::vector<int32_t> pids(const Metricas& m) {
  std::vector<int32_t> out;
  if (m.TopProcs) {
    for (const auto& p : *m.TopProcs) out.push_back(p.PID);
  }
  return out;
}

TEST(TopProcs, LargestResidentMemoryFirstWithEveryField) {
  FakeReader r;
  r.addProcess(10, "postgres", 300 * kMiB, 12.349);
  r.addProcess(20, "java", 950 * kMiB + kMiB / 2, 150.0);
  r.addProcess(30, "sshd", 80 * kMiB, 0.0);
  Metricas m;
  sampleTopProcs(r, m);
  ASSERT_TRUE(m.TopProcs.has_value());
  ASSERT_EQ(m.TopProcs->size(), 3u);
  const ProcesoInfo& first = (*m.TopProcs)[0];
  EXPECT_EQ(first.PID, 20);
  EXPECT_EQ(first.Nombre, "java");
  EXPECT_EQ(first.RAMMB, 950.5);
  EXPECT_EQ(first.CPU, 150.0);
  EXPECT_EQ((*m.TopProcs)[1].RAMMB, 300.0);
  EXPECT_EQ((*m.TopProcs)[1].CPU, 12.34);  // truncated, not rounded
  EXPECT_EQ((*m.TopProcs)[2].RAMMB, 80.0);
  EXPECT_EQ(pids(m), (std::vector<int32_t>{20, 10, 30}));
}

TEST(TopProcs, TwelveCandidatesGiveTheTenLargestAndTenCpuQueries) {
  FakeReader r;
  // Listed in an order unrelated to size; 1 and 2 MB are the two smallest.
  const int sizesMB[] = {7, 1, 12, 3, 9, 2, 11, 5, 4, 10, 8, 6};
  for (int i = 0; i < 12; ++i) r.addProcess(100 + i, "p" + std::to_string(i), sizesMB[i] * kMiB, 1.0);
  Metricas m;
  sampleTopProcs(r, m);
  ASSERT_TRUE(m.TopProcs.has_value());
  ASSERT_EQ(m.TopProcs->size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ((*m.TopProcs)[i].RAMMB, 12.0 - static_cast<double>(i));
  EXPECT_EQ(r.cpuPercentCalls, 10);
  EXPECT_EQ(r.processNameCalls, 10);
}

// Names are asked for largest first and only until ten candidates have one:
// a process whose name fails gives its place to the next, and the smallest,
// which can no longer reach the ten, are never asked.
TEST(TopProcs, NamesAskedLargestFirstUntilTenHaveOne) {
  FakeReader r;
  for (int mb = 1; mb <= 14; ++mb) r.addProcess(mb, "p" + std::to_string(mb), mb * kMiB, 1.0);
  r.nameByPid[14] = std::unexpected(fakeFailure("command line unreadable"));
  r.nameByPid[13] = std::string();
  Metricas m;
  sampleTopProcs(r, m);
  EXPECT_EQ(pids(m), (std::vector<int32_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));
  EXPECT_EQ(r.processNameCalls, 12);
  EXPECT_EQ(r.cpuPercentCalls, 10);
  EXPECT_EQ(r.residentBytesCalls, 14);
}

TEST(TopProcs, EqualSizesMayComeInEitherOrder) {
  FakeReader r;
  r.addProcess(1, "a", 50 * kMiB, 0);
  r.addProcess(2, "b", 70 * kMiB, 0);
  r.addProcess(3, "c", 50 * kMiB, 0);
  Metricas m;
  sampleTopProcs(r, m);
  auto got = pids(m);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], 2);
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, (std::vector<int32_t>{2, 1, 3}));
}

TEST(TopProcs, OneMebibyteAfterTruncationIsTheEdge) {
  const struct {
    const char* name;
    uint64_t bytes;
    bool reported;
    double ramMB;
  } cases[] = {
      {"exactly 2^20 bytes", kMiB, true, 1.0},
      {"one byte less", kMiB - 1, false, 0},
      {"512.999 MB", static_cast<uint64_t>(512.999 * kMiB), true, 512.99},
      {"no memory at all", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader r;
    r.addProcess(7, "edge", c.bytes, 3.0);
    Metricas m;
    sampleTopProcs(r, m);
    if (!c.reported) {
      EXPECT_FALSE(m.TopProcs.has_value());  // null, never an empty list
      EXPECT_EQ(r.cpuPercentCalls, 0);
      continue;
    }
    ASSERT_TRUE(m.TopProcs.has_value());
    ASSERT_EQ(m.TopProcs->size(), 1u);
    EXPECT_EQ((*m.TopProcs)[0].RAMMB, c.ramMB);
  }
}

// A process can end between any two queries of the scan; each query that
// fails leaves it out or reports it with CPU 0, and the others go on.
TEST(TopProcs, FailedQueries) {
  const struct {
    const char* name;
    void (*script)(FakeReader&);
    std::vector<int32_t> want;
    int nameCalls;
  } cases[] = {
      {"name fails: left out, no CPU asked",
       [](FakeReader& r) { r.nameByPid[2] = std::unexpected(fakeFailure("gone")); },
       {1, 3},
       3},
      {"empty name: left out", [](FakeReader& r) { r.nameByPid[2] = std::string(); }, {1, 3}, 3},
      {"memory fails: left out, even as the largest, name not asked",
       [](FakeReader& r) { r.residentBytesByPid[2] = std::unexpected(fakeFailure("gone")); },
       {1, 3},
       2},
      {"CPU fails: reported with CPU 0",
       [](FakeReader& r) { r.cpuPercentByPid[2] = std::unexpected(fakeFailure("gone")); },
       {2, 1, 3},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader r;
    r.addProcess(1, "one", 20 * kMiB, 5.0);
    r.addProcess(2, "two", 90 * kMiB, 50.0);
    r.addProcess(3, "three", 10 * kMiB, 7.0);
    c.script(r);
    Metricas m;
    sampleTopProcs(r, m);
    EXPECT_EQ(pids(m), c.want);
    EXPECT_EQ(r.residentBytesCalls, 3);
    EXPECT_EQ(r.processNameCalls, c.nameCalls);
    EXPECT_EQ(r.cpuPercentCalls, static_cast<int>(c.want.size()));
    for (const auto& p : m.TopProcs.value_or(std::vector<ProcesoInfo>{})) {
      if (p.PID == 2) {
        EXPECT_EQ(p.CPU, 0.0);
      }
    }
  }
}

TEST(TopProcs, FailedListingLeavesTheListAbsent) {
  FakeReader r;  // the listing fails until a process is added
  Metricas m;
  sampleTopProcs(r, m);
  EXPECT_FALSE(m.TopProcs.has_value());
  EXPECT_EQ(r.residentBytesCalls, 0);
}

// The sampler over the Linux reader and a fixture tree: the process with the
// most memory has a cut name and an unreadable command line, so it is out.
TEST(TopProcs, OverTheLinuxReaderAndAFixtureTree) {
  if (::sysconf(_SC_CLK_TCK) != 100) GTEST_SKIP() << "fixture ticks assume 100 per second";
  platform::linux_reader::LinuxReader reader(std::string(ORVEK_FIXTURES) + "/procs-hostile",
                                             "/nonexistent-etc");
  Metricas m;
  sampleTopProcs(reader, m);
  ASSERT_TRUE(m.TopProcs.has_value());
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  ASSERT_EQ(m.TopProcs->size(), 2u);
  EXPECT_EQ((*m.TopProcs)[0].PID, 1);
  EXPECT_EQ((*m.TopProcs)[0].Nombre, "init");
  EXPECT_EQ((*m.TopProcs)[0].CPU, 150.0);
  EXPECT_EQ((*m.TopProcs)[0].RAMMB, round2(1024 * page / kMiB));
  EXPECT_EQ((*m.TopProcs)[1].PID, 2);
  EXPECT_EQ((*m.TopProcs)[1].Nombre, "a b c");
  EXPECT_EQ((*m.TopProcs)[1].CPU, 25.0);
}

}  // namespace
}  // namespace orvek::metrics
