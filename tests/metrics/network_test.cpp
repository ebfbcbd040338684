// The interface sampler (loopback skipped by exact name, bytes to MB
// truncated, packets raw) and the TCP connection counter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/samplers.h"
#include "support/fake_reader.h"

namespace orvek::metrics {
namespace {

using testing::fakeFailure;
using testing::FakeReader;

// The counters go sent before received, for bytes and then for packets; swapping two would still
// compile, as all four are uint64_t.
platform::NetCounters iface(std::string name, uint64_t sent = 0, uint64_t recv = 0, uint64_t pktSent = 0,
                            uint64_t pktRecv = 0) {
  return platform::NetCounters{std::move(name), sent, recv, pktSent, pktRecv};
}

// Gives an empty vector both for an absent list and for an empty one, so a test that cares about
// the difference must check m.Red itself.
std::vector<std::string> names(const Metricas& m) {
  std::vector<std::string> out;
  if (m.Red) {
    for (const auto& r : *m.Red) out.push_back(r.Interface);
  }
  return out;
}

TEST(SampleNetwork, OnlyLoAndLo0AreLoopback) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"lo0 first", {"lo0", "en0", "en1"}, {"en0", "en1"}},
      {"lo among others", {"eth0", "lo", "wlan0"}, {"eth0", "wlan0"}},
      {"look-alikes are reported",
       {"lo1", "LO0", "Lo", "lo0 ", "loopback", "lo.1"},
       {"lo1", "LO0", "Lo", "lo0 ", "loopback", "lo.1"}},
      {"only loopback", {"lo", "lo0"}, {}},
      {"no interfaces", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader r;
    // Puts a successful, empty read in place before the push_back calls, so the case without
    // interfaces tests an empty answer and not a failed one.
    r.netCountersResult.emplace();
    for (const auto& n : c.listed) r.netCountersResult->push_back(iface(n));
    Metricas m;
    sampleNetwork(r, m);
    EXPECT_EQ(names(m), c.want);
    EXPECT_EQ(m.Red.has_value(), !c.want.empty()) << "an empty list must stay absent";
  }
}

// A megabyte here is 2^20 bytes: 1048575 bytes is just under 1 MB and is cut to 0.99, while 3 *
// 2^19 bytes is exactly 1.5.
TEST(SampleNetwork, BytesTruncatedToHundredthsOfAMegabytePacketsRaw) {
  FakeReader r;
  r.netCountersResult = std::vector<platform::NetCounters>{
      iface("eth0", (1u << 20) - 1, 3u << 19, UINT64_MAX, (1ull << 53) + 1),
      iface("eth1", 0, 0, 0, 0),
  };
  Metricas m;
  sampleNetwork(r, m);
  ASSERT_TRUE(m.Red.has_value());
  ASSERT_EQ(m.Red->size(), 2u);
  const RedInfo& e = (*m.Red)[0];
  EXPECT_DOUBLE_EQ(e.BytesEnvMB, 0.99);
  EXPECT_DOUBLE_EQ(e.BytesRecMB, 1.5);
  EXPECT_EQ(e.PktEnv, UINT64_MAX);
  // 2^53 + 1 has no exact double, so this fails if packet counts ever pass through floating point
  // on their way to the record.
  EXPECT_EQ(e.PktRec, (1ull << 53) + 1);
  EXPECT_EQ((*m.Red)[1].BytesEnvMB, 0);
}

// The interface read is left unscripted; the TCP count of 7 must still arrive in the same record,
// as the two samplers do not depend on each other.
TEST(SampleNetwork, FailedReadLeavesListAbsentAndTcpStillRuns) {
  FakeReader r;
  r.tcpCountResult = 7;
  Metricas m;
  sampleNetwork(r, m);
  sampleTCP(r, m);
  EXPECT_FALSE(m.Red.has_value());
  EXPECT_EQ(m.TCPConns, 7);
}

// A failed read and a true count of zero both end as 0, so the record alone cannot tell them
// apart.
TEST(SampleTCP, CountOrZero) {
  struct Case {
    const char* name;
    orvek::Result<int64_t> read;
    int64_t want;
  };
  const Case cases[] = {
      {"connections", int64_t{42}, 42},
      {"none", int64_t{0}, 0},
      {"failed", std::unexpected(fakeFailure("tcp")), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader r;
    r.tcpCountResult = c.read;
    Metricas m;
    sampleTCP(r, m);
    EXPECT_EQ(m.TCPConns, c.want);
  }
}

}  // namespace
}  // namespace orvek::metrics
