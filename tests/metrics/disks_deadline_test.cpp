// A file system that does not answer: its usage query is given up after the
// deadline, the mount point is skipped while that query still hangs, the
// rest of the collection goes on, and once the query returns the mount point
// is asked again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics/collect.h"
#include "metrics/samplers.h"
#include "platform/deadline.h"
#include "support/fake_clock.h"
#include "support/fake_reader.h"

namespace orvek::metrics {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kGiB = 1ull << 30;

std::vector<std::string> rutas(const Metricas& m) {
  std::vector<std::string> out;
  if (m.Discos) {
    for (const auto& d : *m.Discos) out.push_back(d.Ruta);
  }
  return out;
}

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

  platform::Result<platform::DiskUsage> diskUsage(const std::string& path) override {
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) return FakeReader::diskUsage(path);
    std::unique_lock lock(mutex_);
    ++queries_;
    ++inside_;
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

void setSize(testing::FakeReader& r, const std::string& path, uint64_t total) {
  r.setDiskUsage(path, total, 0, total, 0);
}

TEST(DiskDeadline, HungMountIsDroppedOnceThenSkippedUntilItAnswers) {
  HangingReader reader("/mnt/nfs");
  reader.partitionsResult.emplace();
  reader.addPartition("/", "ext4");
  reader.addPartition("/mnt/nfs", "nfs4");
  reader.addPartition("/home", "xfs");
  setSize(reader, "/", 10 * kGiB);
  setSize(reader, "/home", 5 * kGiB);
  platform::DeadlineRunner calls(100ms);

  // First cycle: the query misses its deadline, the mount is dropped as a
  // failed query would be, and the mounts after it are still reported.
  Metricas first;
  sampleDisks(reader, calls, first);
  EXPECT_EQ(rutas(first), (std::vector<std::string>{"/", "/home"}));
  EXPECT_EQ(reader.queries(), 1);
  EXPECT_TRUE(calls.hanging("/mnt/nfs"));

  // Second cycle, the query still hanging: skipped without a new query.
  Metricas second;
  sampleDisks(reader, calls, second);
  EXPECT_EQ(rutas(second), (std::vector<std::string>{"/", "/home"}));
  EXPECT_EQ(reader.queries(), 1);
  EXPECT_EQ(sorted(reader.diskUsageQueries), (std::vector<std::string>{"/", "/", "/home", "/home"}));

  // The file system answers at last: the next cycle asks again and reports it.
  reader.release();
  ASSERT_TRUE(calls.waitIdle(10s));
  EXPECT_FALSE(calls.hanging("/mnt/nfs"));
  Metricas third;
  sampleDisks(reader, calls, third);
  EXPECT_EQ(rutas(third), (std::vector<std::string>{"/", "/mnt/nfs", "/home"}));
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
  platform::DeadlineRunner calls(100ms);

  Metricas m;
  sampleDisks(reader, calls, m);
  EXPECT_EQ(rutas(m), (std::vector<std::string>{"/home"}));
  EXPECT_EQ(reader.queries(), 1);
}

TEST(DiskDeadline, CollectionWithTheProcessDeadlineGoesOn) {
  // The agent's own path, with the production deadline: the collection
  // returns a full record, the hung mount left out.
  HangingReader reader("/mnt/stuck");
  reader.partitionsResult.emplace();
  reader.addPartition("/mnt/stuck", "nfs");
  setSize(reader, "/", 10 * kGiB);
  reader.loadResult = platform::LoadAverages{1.5, 1, 0.5};
  reader.hostnameResult = "web-1";
  testing::FakeClock clock;

  auto started = std::chrono::steady_clock::now();
  Metricas m = collectMetrics(reader, clock, {1ms});
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(rutas(m), (std::vector<std::string>{"/"}));
  EXPECT_EQ(m.Hostname, "web-1");
  EXPECT_EQ(m.LoadAvg.Load1, 1.5);  // the samplers after the disks still ran
  EXPECT_GE(waited, kDiskUsageDeadline);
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
  constexpr auto kDeadline = 500ms;
  platform::DeadlineRunner calls(kDeadline);

  auto started = std::chrono::steady_clock::now();
  Metricas first;
  sampleDisks(reader, calls, first);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(rutas(first), (std::vector<std::string>{"/", "/home", "/srv"}));
  EXPECT_GE(took, kDeadline);
  EXPECT_LT(took, 3 * kDeadline) << "each hung mount cost the deadline on its own";
  EXPECT_EQ(reader.queries(), 5);
  for (const auto& p : hung) EXPECT_TRUE(calls.hanging(p)) << p;
  // One thread per hung query beside the pool, and no more.
  EXPECT_LE(calls.threads(), hung.size() + platform::DeadlineRunner::kPoolSize);

  // While they hang: no new query, no wait, and still no more threads than
  // the pool beside the hung ones.
  started = std::chrono::steady_clock::now();
  Metricas second;
  sampleDisks(reader, calls, second);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kDeadline);
  EXPECT_EQ(rutas(second), (std::vector<std::string>{"/", "/home", "/srv"}));
  EXPECT_EQ(reader.queries(), 5);
  EXPECT_LE(calls.threads(), hung.size() + platform::DeadlineRunner::kPoolSize);

  // They answer: the threads added beside them end, and the mounts are back.
  reader.release();
  ASSERT_TRUE(calls.waitIdle(10s));
  EXPECT_LE(calls.threads(), platform::DeadlineRunner::kPoolSize);
  Metricas third;
  sampleDisks(reader, calls, third);
  EXPECT_EQ(rutas(third).size(), 8u);
}

// However many mounts hang, the threads stay within the bound, and each
// cycle costs at most the deadline.
TEST(DiskDeadline, ThreadsStayBoundedWhateverHangs) {
  std::vector<std::string> hung;
  for (int i = 0; i < 40; ++i) hung.push_back("/mnt/h" + std::to_string(i));
  HangingReader reader(hung);
  reader.partitionsResult.emplace();
  for (const auto& p : hung) reader.addPartition(p, "nfs4");
  setSize(reader, "/", 10 * kGiB);
  constexpr auto kDeadline = 200ms;
  platform::DeadlineRunner calls(kDeadline, 2, 6);
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(cycle);
    auto started = std::chrono::steady_clock::now();
    Metricas m;
    sampleDisks(reader, calls, m);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3 * kDeadline);
    EXPECT_LE(calls.threads(), 6u);
    EXPECT_LE(reader.inside(), 6);
  }
  // The queries that reached a worker hang; the rest were never started and
  // are not marked, so a later cycle may try them.
  EXPECT_EQ(reader.queries(), reader.inside());
  reader.release();
  EXPECT_TRUE(calls.waitIdle(10s));
}

TEST(DeadlineRunner, ResultsErrorsAndARunnerGoneBeforeItsCall) {
  platform::DeadlineRunner calls(5s);
  auto answered = calls.run<int>("a", [] { return platform::Result<int>(42); });
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 42);
  auto failed = calls.run<int>(
      "a", [] { return platform::Result<int>(std::unexpected(platform::posixError("statvfs /a", EIO))); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "statvfs /a: Input/output error");
  EXPECT_EQ(failed.error().errnum(), EIO);  // the call's own cause, not the runner's
  EXPECT_FALSE(failed.error().isTimedOut());
  auto thrown = calls.run<int>("b", []() -> platform::Result<int> { throw std::runtime_error("x"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "b: la consulta falló");
  EXPECT_EQ(calls.running(), 0u);

  // A call that hangs past the life of its runner still finishes cleanly:
  // the worker keeps the bookkeeping alive. The call owns what it uses.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false, returned = false;
  };
  auto gate = std::make_shared<Gate>();
  {
    platform::DeadlineRunner shortLived(10ms);
    auto hung = shortLived.run<int>("slow", [gate] {
      std::unique_lock lock(gate->mutex);
      gate->changed.wait(lock, [&] { return gate->released; });
      gate->returned = true;
      gate->changed.notify_all();
      return platform::Result<int>(1);
    });
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message, "slow: sin respuesta tras 10 ms");
    EXPECT_TRUE(hung.error().isTimedOut());
    auto again = shortLived.run<int>("slow", [] { return platform::Result<int>(2); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "slow: la consulta anterior sigue sin respuesta");
    EXPECT_TRUE(again.error().isTimedOut());
  }
  std::unique_lock lock(gate->mutex);
  gate->released = true;
  gate->changed.notify_all();
  EXPECT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->returned; }));
}

}  // namespace
}  // namespace orvek::metrics
