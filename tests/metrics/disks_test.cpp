// The disk filter: the root candidate first under an empty type, then the
// listing; seen mount points, excluded types, the "/snap/" prefix, a failed
// usage query, a zero total and the 0.1 GB floor, in that order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "metrics/disk_helpers.h"
#include "metrics/samplers.h"
#include "platform/linux/proc_parse.h"
#include "support/fake_reader.h"

namespace orvek::metrics {
namespace {

using testing::FakeReader;

// Both units are powers of two, so a size is scaled exactly as the sampler scales it, e.g. 200 MiB
// is 200/1024 = 0.1953125 GB.
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

TEST(SampleDisks, FilterCases) {
  struct Case {
    const char* name;
    // When true, partitionsResult is left as a fresh FakeReader has it, which stands for a listing
    // that failed.
    bool listingFails;
    std::vector<std::pair<std::string, std::string>> listing;  // mount point, type
    // A mount point missing here makes its usage query fail, which is how /data fails in the case
    // of candidates tried in turn.
    std::vector<std::pair<std::string, uint64_t>> sizes;       // readable mount points
    std::vector<std::string> want;
    // Holds one entry per expected query, so a path asked three times stands here three times.
    std::vector<std::string> wantQueries;
    bool rootFailsOnce = false;  // the first query for "/" fails, later ones answer
  };
  // Worked sizes: 0.1 GB is 107374182.4 bytes, so 107374183 passes, 100 MiB (about 0.098 GB) is
  // dropped and 200 MiB stays. The tmpfs on /dev is queried, because its type is not excluded, and
  // falls only by its 640 KiB. A path counts as seen once one of its candidates has passed: /data
  // as tmpfs passes, so its ext4 and xfs entries cost no query, while a /data that keeps failing
  // is asked again for each entry. When the first query for the root fails, it is reported at its
  // place in the listing, after /boot.
  const Case cases[] = {
      {"root not repeated",
       false,
       {{"/", "ext4"}, {"/home", "xfs"}},
       {{"/", 10 * kGiB}, {"/home", 5 * kGiB}},
       {"/", "/home"},
       {"/", "/home"}},
      {"root query fails, the listing's / is queried afresh",
       false,
       {{"/boot", "ext4"}, {"/", "ext4"}},
       {{"/boot", kGiB}, {"/", 10 * kGiB}},
       {"/boot", "/"},
       {"/", "/boot", "/"},
       true},
      {"failed listing, readable root", true, {}, {{"/", 10 * kGiB}}, {"/"}, {"/"}},
      {"failed listing, unreadable root", true, {}, {}, {}, {"/"}},
      {"excluded types never queried",
       false,
       {{"/proc", "proc"}, {"/media/x", "autofs"}, {"/snapimg", "squashfs"}, {"/sys/fs/cgroup", "cgroup2"}},
       {{"/", 10 * kGiB}, {"/media/x", 10 * kGiB}, {"/snapimg", 10 * kGiB}},
       {"/"},
       {"/"}},
      {"types compared whole and case-sensitively",
       false,
       {{"/a", "Autofs"}, {"/b", "autofs2"}, {"/c", "fuse.squashfs"}, {"/d", "proc "}},
       {{"/", 10 * kGiB}, {"/a", kGiB}, {"/b", kGiB}, {"/c", kGiB}, {"/d", kGiB}},
       {"/", "/a", "/b", "/c", "/d"},
       {"/", "/a", "/b", "/c", "/d"}},
      {"snap prefix",
       false,
       {{"/snap", "ext4"}, {"/snap/core/1", "ext4"}, {"/snapd", "ext4"}, {"/snap/", "ext4"}},
       {{"/", 10 * kGiB}, {"/snap", kGiB}, {"/snap/core/1", kGiB}, {"/snapd", kGiB}, {"/snap/", kGiB}},
       {"/", "/snap", "/snapd"},
       {"/", "/snap", "/snapd"}},
      {"small and empty file systems",
       false,
       {{"/dev", "tmpfs"}, {"/zero", "ext4"}, {"/m100", "ext4"}, {"/m200", "ext4"}, {"/tenth", "ext4"}},
       {{"/", 10 * kGiB},
        {"/dev", 640 * 1024},
        {"/zero", 0},
        {"/m100", 100 * kMiB},
        {"/m200", 200 * kMiB},
        {"/tenth", 107374183}},
       {"/", "/m200", "/tenth"},
       {"/", "/dev", "/zero", "/m100", "/m200", "/tenth"}},
      {"same mount point twice: the first that passes",
       false,
       {{"/data", "tmpfs"}, {"/data", "ext4"}, {"/data", "xfs"}},
       {{"/", 10 * kGiB}, {"/data", kGiB}},
       {"/", "/data"},
       {"/", "/data"}},
      {"candidates of one mount point tried in turn, around others",
       false,
       {{"/data", "ext4"}, {"/b", "ext4"}, {"/data", "xfs"}, {"/data", "btrfs"}},
       {{"/", 10 * kGiB}, {"/b", kGiB}},
       {"/", "/b"},
       {"/", "/data", "/b", "/data", "/data"}},
      {"dropped candidate does not enter seen",
       false,
       {{"/data", "proc"}, {"/data", "ext4"}},
       {{"/", 10 * kGiB}, {"/data", kGiB}},
       {"/", "/data"},
       {"/", "/data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader r;
    if (!c.listingFails) {
      // Turns the result into a listing that succeeded, still empty, before the mount points are
      // added.
      r.partitionsResult.emplace();
      for (const auto& [mp, type] : c.listing) r.addPartition(mp, type);
    }
    for (const auto& [path, size] : c.sizes) setSize(r, path, size);
    // The queued failure answers one query for the root; the size set above then answers the next
    // one.
    if (c.rootFailsOnce) r.diskUsageQueueByPath["/"].push_back(std::unexpected(testing::fakeFailure("/")));
    Metricas m;
    sampleDisks(r, m);
    // Compared unsorted: the report keeps candidate order even though the queries may finish in
    // another.
    EXPECT_EQ(rutas(m), c.want);
    EXPECT_EQ(m.Discos.has_value(), !c.want.empty()) << "an empty list must stay absent";
    // Queries of different mount points run at the same time, in no fixed
    // order; which ones are made, and how often, is fixed.
    std::vector<std::string> queries = r.diskUsageQueries, want = c.wantQueries;
    // Sorting both sides drops the order but keeps duplicates, so a repeated or missing query
    // still shows.
    std::sort(queries.begin(), queries.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(queries, want);
  }
}

// Traces the arithmetic when free and available blocks differ. Used is total minus free, 900,000
// blocks or 3.433 GB, and the free value comes from the 50,000 available ones, 0.1907 GB. The
// percentage is used over used plus available, 900,000 / 950,000 = 94.736..., cut to 94.73 where
// rounding would give 94.74.
TEST(SampleDisks, ValuesFromReservedBlocks) {
  // 4 KiB blocks: 10^6 in all, 10^5 free, 5 x 10^4 available to users.
  auto usage = platform::linux_reader::diskUsageFromBlocks(4096, 1'000'000, 100'000, 50'000);
  ASSERT_TRUE(usage.has_value());
  FakeReader r;
  r.diskUsageByPath.insert_or_assign("/", *usage);
  setSize(r, "/m200", 200 * kMiB);
  r.addPartition("/m200", "ext4");
  Metricas m;
  sampleDisks(r, m);
  ASSERT_TRUE(m.Discos.has_value());
  // Must stop the test on a mismatch, since both entries are indexed below.
  ASSERT_EQ(m.Discos->size(), 2u);
  const DiscoInfo& root = (*m.Discos)[0];
  EXPECT_DOUBLE_EQ(root.TotalGB, 3.81);
  EXPECT_DOUBLE_EQ(root.UsadoGB, 3.43);
  EXPECT_DOUBLE_EQ(root.LibreGB, 0.19);
  EXPECT_DOUBLE_EQ(root.Porcentaje, 94.73);
  // The 50,000 blocks that are free but not available count in neither figure: 3.43 + 0.19 = 3.62,
  // against a total of 3.81.
  EXPECT_LT(root.UsadoGB + root.LibreGB, root.TotalGB);
  EXPECT_DOUBLE_EQ((*m.Discos)[1].TotalGB, 0.19);  // 0.1953125 truncated
}

// The floor and the truncation have to agree at the edge: one byte less would be 0.0999... GB,
// which truncates to 0.09. No partition is added, so the root candidate alone supplies the entry.
TEST(SampleDisks, TenthOfAGigabyteIsReportedAsPointOne) {
  FakeReader r;
  setSize(r, "/", 107374183);  // the first byte count of at least 0.1 x 2^30
  Metricas m;
  sampleDisks(r, m);
  ASSERT_TRUE(m.Discos.has_value());
  EXPECT_DOUBLE_EQ((*m.Discos)[0].TotalGB, 0.1);
}

}  // namespace
}  // namespace orvek::metrics
