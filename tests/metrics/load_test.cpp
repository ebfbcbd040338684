/*
 * Runs sampleLoad on a scripted reader and checks that load averages are cut to two decimals, so
 * 1.239 is stored as 1.23.
 */
#include <gtest/gtest.h>

#include "metrics/samplers.h"
#include "support/fake_reader.h"

namespace orvek::metrics {
namespace {

using testing::FakeReader;

TEST(SampleLoad, TruncatedNeverRoundedUp) {
  FakeReader r;
  r.loadResult = platform::LoadAverages{1.239, 0.999, 12.0};
  Metricas m;
  sampleLoad(r, m);
  EXPECT_DOUBLE_EQ(m.LoadAvg.Load1, 1.23);
  EXPECT_DOUBLE_EQ(m.LoadAvg.Load5, 0.99);
  EXPECT_DOUBLE_EQ(m.LoadAvg.Load15, 12.0);
}

}  // namespace
}  // namespace orvek::metrics
