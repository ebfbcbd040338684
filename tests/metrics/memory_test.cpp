// The memory and swap samplers: which values pass through round2 and what a
// failed or empty read leaves.
#include <gtest/gtest.h>

#include "metrics/samplers.h"
#include "support/fake_reader.h"

namespace orvek::metrics {
namespace {

using testing::fakeFailure;
using testing::FakeReader;

constexpr uint64_t kGiB = 1ull << 30;

TEST(SampleMemory, EachValueTruncatedToHundredths) {
  FakeReader r;
  // 16 GiB installed, 9.999 GiB in use, 1.25 GiB free: the rest is inactive.
  r.memoryResult = platform::MemoryStats{16 * kGiB, 9 * kGiB + kGiB * 999 / 1000, kGiB + kGiB / 4, 62.499};
  Metricas m;
  sampleMemory(r, m);
  EXPECT_EQ(m.RAM.TotalGB, 16);
  EXPECT_DOUBLE_EQ(m.RAM.UsadoGB, 9.99);
  EXPECT_DOUBLE_EQ(m.RAM.LibreGB, 1.25);
  EXPECT_DOUBLE_EQ(m.RAM.Porcentaje, 62.49);
  EXPECT_LT(m.RAM.UsadoGB + m.RAM.LibreGB, m.RAM.TotalGB);
}

TEST(SampleSwap, ValuesOrZeroWithoutSwap) {
  struct Case {
    const char* name;
    orvek::Result<platform::SwapStats> read;
    double total, used, pct;
  };
  const Case cases[] = {
      {"in use", platform::SwapStats{2 * kGiB, kGiB / 2 + kGiB / 1000, 25.0488}, 2, 0.5, 25.04},
      {"no swap", platform::SwapStats{0, 0, 0}, 0, 0, 0},
      // A total of 0 leaves the whole section at zero, whatever else came back.
      {"no swap with stray values", platform::SwapStats{0, kGiB, 50}, 0, 0, 0},
      {"failed read", std::unexpected(fakeFailure("swap")), 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader r;
    r.swapResult = c.read;
    Metricas m;
    sampleSwap(r, m);
    EXPECT_DOUBLE_EQ(m.Swap.TotalGB, c.total);
    EXPECT_DOUBLE_EQ(m.Swap.UsadoGB, c.used);
    EXPECT_DOUBLE_EQ(m.Swap.Porcentaje, c.pct);
  }
}

}  // namespace
}  // namespace orvek::metrics
