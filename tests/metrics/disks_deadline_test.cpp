// A file system that does not answer: its usage query is given up after the
// deadline, the mount point is skipped while that query still hangs, the
// rest of the collection goes on, and once the query returns the mount point
// is asked again. The runners run on a fake clock that the tests move; a
// query that hangs blocks until the test releases it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "deadline/deadline.h"
#include "metrics/collect.h"
#include "metrics/disk_helpers.h"
#include "metrics/samplers.h"
#include "support/deadline_peer.h"
#include "support/fake_clock.h"
#include "support/fake_reader.h"

namespace orvek::metrics {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kGiB = 1ull << 30;

// The scripted reader, except that the usage queries of some paths block
// until release() and then answer with a 10 GiB file system. Those queries
// are counted apart, under a lock, since they run on workers that outlive
// the sampler's wait. The destructor releases them and waits until they have
// left the reader, so no worker outlives the test.
class HangingReader : public testing::FakeReader {
 public:
  explicit HangingReader(std::string path) : paths_{std::move(path)} {}
  explicit HangingReader(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~HangingReader() override {
    release();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return inside_ == 0; });
  }

  orvek::Result<platform::DiskUsage> diskUsage(const std::string& path) override {
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) return FakeReader::diskUsage(path);
    std::unique_lock lock(mutex_);
    ++queries_;
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --inside_;
    changed_.notify_all();
    return platform::DiskUsage{10 * kGiB, 5 * kGiB, 5 * kGiB, 50};
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Queries made of the hanging paths, and how many of them hang now.
  int queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  int inside() const {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  // Waits until n queries of the hanging paths have been made.
  bool awaitQueries(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return queries_ >= n; });
  }
  // Releases the queries and waits until they have left the reader.
  void releaseAndWait() {
    release();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return inside_ == 0; });
  }

 private:
  const std::vector<std::string> paths_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int queries_ = 0;
  int inside_ = 0;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// One cycle of the disk sampler on its own thread, the clock moved in
// tenths of the deadline while it waits; the record and the time it cost.
struct Cycle {
  Metricas m;
  std::chrono::nanoseconds took{};
};
Cycle cycle(testing::FakeClock& clock, HangingReader& reader, orvek::deadline::DeadlineRunner& calls,
            std::chrono::nanoseconds deadline) {
  auto work = std::async(std::launch::async, [&] {
    Metricas m;
    sampleDisks(reader, calls, m);
    return m;
  });
  auto took = testing::moveClockUntilDone(clock, work, deadline / 10, [&] {
    return deadline::DeadlineRunnerPeer::running(calls) == static_cast<size_t>(reader.inside());
  });
  return {work.get(), took};
}
// One cycle that must not wait on the clock at all.
Metricas cycleWithoutTime(platform::StatsReader& reader, orvek::deadline::DeadlineRunner& calls) {
  auto work = std::async(std::launch::async, [&] {
    Metricas m;
    sampleDisks(reader, calls, m);
    return m;
  });
  EXPECT_TRUE(testing::doneWithoutTime(work)) << "the cycle waited on the clock";
  return work.get();
}

constexpr auto kDeadline = 100ms;

TEST(DiskDeadline, HungMountIsDroppedOnceThenSkippedUntilItAnswers) {
  HangingReader reader("/mnt/nfs");
  reader.partitionsResult.emplace();
  reader.addPartition("/", "ext4");
  reader.addPartition("/mnt/nfs", "nfs4");
  reader.addPartition("/home", "xfs");
  setSize(reader, "/", 10 * kGiB);
  setSize(reader, "/home", 5 * kGiB);
  testing::FakeClock clock;
  orvek::deadline::DeadlineRunner calls(clock, kDeadline);

  // First cycle: the query misses its deadline, the mount is dropped as a
  // failed query would be, and the mounts after it are still reported.
  Cycle first = cycle(clock, reader, calls, kDeadline);
  EXPECT_EQ(rutas(first.m), (std::vector<std::string>{"/", "/home"}));
  EXPECT_EQ(first.took, kDeadline);
  ASSERT_TRUE(reader.awaitQueries(1));
  EXPECT_EQ(reader.queries(), 1);
  EXPECT_TRUE(calls.hanging("/mnt/nfs"));

  // Second cycle, the query still hanging: skipped without a new query, and
  // without waiting.
  Metricas second = cycleWithoutTime(reader, calls);
  EXPECT_EQ(rutas(second), (std::vector<std::string>{"/", "/home"}));
  ASSERT_TRUE(reader.awaitQueries(1));
  EXPECT_EQ(reader.queries(), 1);
  EXPECT_EQ(sorted(reader.diskUsageQueries), (std::vector<std::string>{"/", "/", "/home", "/home"}));

  // The file system answers at last: the next cycle asks again and reports it.
  reader.releaseAndWait();
  for (int i = 0; i < 60'000 && calls.hanging("/mnt/nfs"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(calls.hanging("/mnt/nfs"));
  Metricas third = cycleWithoutTime(reader, calls);
  EXPECT_EQ(rutas(third), (std::vector<std::string>{"/", "/mnt/nfs", "/home"}));
  ASSERT_TRUE(reader.awaitQueries(2));
  EXPECT_EQ(reader.queries(), 2);
}

TEST(DiskDeadline, HungRootIsNotAskedAgainForTheListingsEntry) {
  // A failed root query normally lets the listing's "/" be tried afresh;
  // a hanging one must not be started a second time in the same cycle.
  HangingReader reader("/");
  reader.partitionsResult.emplace();
  reader.addPartition("/", "ext4");
  reader.addPartition("/home", "xfs");
  setSize(reader, "/home", 5 * kGiB);
  testing::FakeClock clock;
  orvek::deadline::DeadlineRunner calls(clock, kDeadline);

  EXPECT_EQ(rutas(cycle(clock, reader, calls, kDeadline).m), (std::vector<std::string>{"/home"}));
  ASSERT_TRUE(reader.awaitQueries(1));
  EXPECT_EQ(reader.queries(), 1);
}

TEST(DiskDeadline, CollectionWithTheDiskDeadlineGoesOn) {
  // The collection's own path, with the agent's deadline on the clock that
  // it is given: a full record, the hung mount left out.
  HangingReader reader("/mnt/stuck");
  reader.partitionsResult.emplace();
  reader.addPartition("/mnt/stuck", "nfs");
  setSize(reader, "/", 10 * kGiB);
  reader.loadResult = platform::LoadAverages{1.5, 1, 0.5};
  reader.hostnameResult = "web-1";
  testing::FakeClock clock;
  orvek::deadline::DeadlineRunner calls(clock, kDiskUsageDeadline);
  CollectOptions options;
  options.cpuInterval = 1ms;
  options.usageCalls = &calls;

  auto work = std::async(std::launch::async, [&] { return collectMetrics(reader, clock, options); });
  ASSERT_TRUE(reader.awaitQueries(1));
  const auto took = testing::moveClockUntilDone(
      clock, work, std::chrono::nanoseconds(kDiskUsageDeadline) / 10,
      [&] { return deadline::DeadlineRunnerPeer::running(calls) == static_cast<size_t>(reader.inside()); });
  Metricas m = work.get();
  EXPECT_EQ(rutas(m), (std::vector<std::string>{"/"}));
  EXPECT_EQ(m.Hostname, "web-1");
  EXPECT_EQ(m.LoadAvg.Load1, 1.5);  // the samplers after the disks still ran
  EXPECT_EQ(took, kDiskUsageDeadline);
  ASSERT_TRUE(reader.awaitQueries(1));
  EXPECT_EQ(reader.queries(), 1);
}

// Several file systems that do not answer cost one cycle the deadline once,
// not once each; the ones that answer are reported in the same cycle, even
// when more hang than the pool has workers and the hung ones come first.
TEST(DiskDeadline, SeveralHungMountsCostTheCycleOnce) {
  const std::vector<std::string> hung = {"/mnt/f1", "/mnt/f2", "/mnt/f3", "/mnt/f4", "/mnt/f5"};
  HangingReader reader(hung);
  reader.partitionsResult.emplace();
  for (const auto& p : hung) reader.addPartition(p, "fuse.sshfs");
  reader.addPartition("/home", "xfs");
  reader.addPartition("/srv", "ext4");
  setSize(reader, "/", 10 * kGiB);
  setSize(reader, "/home", 5 * kGiB);
  setSize(reader, "/srv", 5 * kGiB);
  testing::FakeClock clock;
  orvek::deadline::DeadlineRunner calls(clock, kDeadline);

  Cycle first = cycle(clock, reader, calls, kDeadline);
  EXPECT_EQ(rutas(first.m), (std::vector<std::string>{"/", "/home", "/srv"}));
  EXPECT_EQ(first.took, kDeadline) << "each hung mount cost the deadline on its own";
  ASSERT_TRUE(reader.awaitQueries(5));
  EXPECT_EQ(reader.queries(), 5);
  for (const auto& p : hung) EXPECT_TRUE(calls.hanging(p)) << p;
  // One thread per hung query beside the pool, and no more.
  EXPECT_LE(calls.threads(), hung.size() + orvek::deadline::DeadlineRunner::kPoolSize);

  // While they hang: no new query, no wait, and still no more threads than
  // the pool beside the hung ones.
  Metricas second = cycleWithoutTime(reader, calls);
  EXPECT_EQ(rutas(second), (std::vector<std::string>{"/", "/home", "/srv"}));
  ASSERT_TRUE(reader.awaitQueries(5));
  EXPECT_EQ(reader.queries(), 5);
  EXPECT_LE(calls.threads(), hung.size() + orvek::deadline::DeadlineRunner::kPoolSize);

  // They answer: the threads added beside them end, and the mounts are back.
  reader.releaseAndWait();
  for (int i = 0; i < 60'000 && calls.threads() > orvek::deadline::DeadlineRunner::kPoolSize; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(calls.threads(), orvek::deadline::DeadlineRunner::kPoolSize);
  EXPECT_EQ(rutas(cycleWithoutTime(reader, calls)).size(), 8u);
}

// More hung mounts than a cycle can start, listed after the disks that
// answer or before them: the root is reported in every cycle, the disks
// that answered keep being reported, every hung mount is asked once, and
// once each has been asked, a cycle lists every disk that answers and costs
// nothing.
TEST(DiskDeadline, HungMountsNeverStarveTheRootOrTheDisksThatAnswer) {
  const std::vector<std::string> all = {"/", "/home", "/srv"};
  for (bool hungFirst : {false, true}) {
    SCOPED_TRACE(hungFirst ? "hung mounts listed before the disks" : "hung mounts listed after the disks");
    std::vector<std::string> hung;
    for (int i = 0; i < 40; ++i) hung.push_back("/run/user/1000/f" + std::to_string(i));
    HangingReader reader(hung);
    reader.partitionsResult.emplace();
    if (hungFirst) {
      for (const auto& p : hung) reader.addPartition(p, "fuse.hang");
    }
    reader.addPartition("/home", "xfs");
    reader.addPartition("/srv", "ext4");
    if (!hungFirst) {
      for (const auto& p : hung) reader.addPartition(p, "fuse.hang");
    }
    setSize(reader, "/", 10 * kGiB);
    setSize(reader, "/home", 5 * kGiB);
    setSize(reader, "/srv", 5 * kGiB);
    testing::FakeClock clock;
    orvek::deadline::DeadlineRunner calls(clock, kDeadline);

    // Two workers start two queries a tenth of the deadline: 40 hung
    // mounts take two cycles, each costing the deadline once.
    for (int n = 1; n <= 2; ++n) {
      SCOPED_TRACE(n);
      Cycle c = cycle(clock, reader, calls, kDeadline);
      EXPECT_EQ(c.took, kDeadline);
      const auto got = rutas(c.m);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), "/");
      if (!hungFirst) {
        EXPECT_EQ(got, all);
      }
    }
    ASSERT_TRUE(reader.awaitQueries(40));
    for (int n = 3; n <= 5; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(rutas(cycleWithoutTime(reader, calls)), all);
      EXPECT_LE(calls.threads(), orvek::deadline::DeadlineRunner::kMaxThreads);
    }
    EXPECT_EQ(reader.queries(), 40) << "a hung mount was asked twice";
    EXPECT_EQ(reader.inside(), 40);
  }
}

}  // namespace
}  // namespace orvek::metrics
