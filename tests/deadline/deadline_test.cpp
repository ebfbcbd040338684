// The deadline runner on a fake clock: results and errors, a runner gone
// before its call returns, the cost of calls that hang, and the rule that
// shares the threads out between calls that answer and calls that hang.
#include "deadline/deadline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/deadline_peer.h"
#include "support/fake_clock.h"

namespace orvek::deadline {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(DeadlineAdmit, SharesOfTheThreads) {
  // A bound of 16 threads and a pool of 2: new keys share 13, answered ones
  // 15, the first call all 16; every stuck call counts against each share,
  // whatever it started as.
  constexpr size_t kPool = 2, kMax = 16;
  auto occ = [](std::array<size_t, 3> running, size_t stuck) { return Occupancy{running, stuck}; };
  const struct {
    const char* name;
    Standing standing;
    Occupancy now;
    Admission want;
  } cases[] = {
      {"idle runner", Standing::kNew, occ({0, 0, 0}, 0), Admission::kStart},
      {"pool full of calls that may still answer", Standing::kFirst, occ({0, 1, 1}, 0), Admission::kWait},
      {"one of the pool stuck", Standing::kNew, occ({0, 1, 0}, 1), Admission::kStart},
      {"new share held by stuck calls", Standing::kNew, occ({0, 0, 0}, 13), Admission::kRefuse},
      {"new share held, some still running", Standing::kNew, occ({0, 0, 1}, 12), Admission::kWait},
      {"answered beside a full new share", Standing::kAnswered, occ({0, 0, 0}, 13), Admission::kStart},
      {"answered share held by stuck calls", Standing::kAnswered, occ({0, 0, 0}, 15), Admission::kRefuse},
      {"answered calls running beside the stuck ones", Standing::kAnswered, occ({0, 2, 0}, 13),
       Admission::kWait},
      {"first call beside every other share held", Standing::kFirst, occ({0, 0, 0}, 15), Admission::kStart},
      {"first call with every thread held", Standing::kFirst, occ({0, 0, 0}, 16), Admission::kRefuse},
      {"a running first call leaves the last thread to the others", Standing::kAnswered, occ({1, 0, 0}, 14),
       Admission::kStart},
      {"every thread in use", Standing::kFirst, occ({1, 1, 0}, 14), Admission::kWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admit(c.standing, c.now, kPool, kMax), c.want);
  }
}

// Calls that block until the test opens the gate, counted as they enter.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int entered = 0, inside = 0;

  template <typename T>
  std::function<Result<T>()> blocking(T value) {
    return [this, value]() -> Result<T> {
      std::unique_lock lock(mutex);
      ++entered;
      ++inside;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      --inside;
      changed.notify_all();
      return value;
    };
  }
  // A call counts once it has reached the gate, which may come a little
  // after the runner counts it as started: wait for it.
  int enteredNow() {
    std::lock_guard lock(mutex);
    return entered;
  }
  int insideNow() {
    std::lock_guard lock(mutex);
    return inside;
  }
  bool awaitEntered(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return entered >= n; });
  }
  // Opens the gate and waits until every call has left it.
  void release() {
    std::unique_lock lock(mutex);
    open = true;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return inside == 0; });
  }
};

// Time may pass once every call that runs is held at the gate.
std::function<bool()> onlyGated(const DeadlineRunner& calls, Gate& gate) {
  return [&] { return DeadlineRunnerPeer::running(calls) == static_cast<size_t>(gate.insideNow()); };
}

template <typename T>
std::vector<DeadlineRunner::Call<T>> one(std::string key, std::function<Result<T>()> call) {
  std::vector<DeadlineRunner::Call<T>> batch;
  batch.push_back({std::move(key), std::move(call)});
  return batch;
}

TEST(DeadlineRunner, ResultsErrorsAndARunnerGoneBeforeItsCall) {
  FakeClock clock;
  DeadlineRunner calls(clock, 5s);
  auto answered = calls.runAll(one<int>("a", [] { return Result<int>(42); })).front();
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 42);
  auto failed =
      calls.runAll(one<int>("a", [] { return Result<int>(std::unexpected(posixError("statvfs /a", EIO))); }))
          .front();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "statvfs /a: Input/output error");
  EXPECT_EQ(failed.error().errnum(), EIO);  // the call's own cause, not the runner's
  EXPECT_FALSE(failed.error().isTimedOut());
  auto thrown = calls.runAll(one<int>("b", []() -> Result<int> { throw std::runtime_error("x"); })).front();
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "b: la consulta falló");
  EXPECT_EQ(clock.elapsed(), 0s) << "calls that answer wait for no time";

  // A call that hangs past the life of its runner still finishes cleanly:
  // the worker keeps the bookkeeping alive. The call owns what it uses.
  auto gate = std::make_shared<Gate>();
  {
    DeadlineRunner shortLived(clock, 10ms);
    auto hung = std::async(std::launch::async, [&] {
      return shortLived.runAll(one<int>("slow", [gate] { return gate->blocking(1)(); })).front();
    });
    ASSERT_TRUE(gate->awaitEntered(1));
    EXPECT_EQ(testing::moveClockUntilDone(clock, hung, 1ms, onlyGated(shortLived, *gate)), 10ms);
    auto late = hung.get();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "slow: sin respuesta tras 10 ms");
    EXPECT_TRUE(late.error().isTimedOut());
    auto again = shortLived.runAll(one<int>("slow", [] { return Result<int>(2); })).front();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "slow: la consulta anterior sigue sin respuesta");
    EXPECT_TRUE(again.error().isTimedOut());
  }
  gate->release();
  ASSERT_TRUE(gate->awaitEntered(1));
  EXPECT_EQ(gate->enteredNow(), 1);
}

// A call that never reaches a worker before the deadline is not started,
// and its key stays free for the next batch.
TEST(DeadlineRunner, CallsLeftWaitingAtTheDeadlineAreNotStarted) {
  FakeClock clock;
  Gate gate;
  DeadlineRunner calls(clock, 10ms, 1);  // one call at a time that is not stuck
  std::vector<DeadlineRunner::Call<int>> batch;
  for (int i = 0; i < 20; ++i) batch.push_back({"k" + std::to_string(i), gate.blocking(i)});
  auto work = std::async(std::launch::async, [&] { return calls.runAll(std::move(batch)); });
  ASSERT_TRUE(gate.awaitEntered(1));
  EXPECT_EQ(testing::moveClockUntilDone(clock, work, 1ms, onlyGated(calls, gate)), 10ms);
  auto results = work.get();
  // One more call starts each time the one before is stuck, a tenth of the
  // deadline after its start.
  ASSERT_TRUE(gate.awaitEntered(10));
  EXPECT_EQ(gate.enteredNow(), 10);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].error().message, "k" + std::to_string(i) + ": sin respuesta tras 10 ms");
    EXPECT_EQ(calls.hanging("k" + std::to_string(i)), i < 10);
  }
  gate.release();
}

// Above the ceiling: keys that hang and never answered hold no more than
// their share, so the first call and the keys that answered before keep
// their threads, and once the share is held, further new keys are refused
// without waiting. The batches after the first cost no time at all.
TEST(DeadlineRunner, CallsThatHangNeverTakeTheThreadsOfCallsThatAnswer) {
  FakeClock clock;
  Gate gate;
  constexpr auto kDeadline = 100ms;
  constexpr size_t kCeiling = 16;
  DeadlineRunner calls(clock, kDeadline, DeadlineRunner::kPoolSize, kCeiling);  // 13 threads for new keys
  auto batch = [&](int hung) {
    std::vector<DeadlineRunner::Call<int>> b;
    b.push_back({"root", [] { return Result<int>(0); }});
    b.push_back({"live", [] { return Result<int>(1); }});
    for (int i = 0; i < hung; ++i) b.push_back({"hung" + std::to_string(i), gate.blocking(9)});
    return b;
  };
  auto first = std::async(std::launch::async, [&] { return calls.runAll(batch(20)); });
  EXPECT_EQ(testing::moveClockUntilDone(clock, first, kDeadline / 10, onlyGated(calls, gate)), kDeadline)
      << "one deadline";
  auto r1 = first.get();
  EXPECT_TRUE(r1[0] && r1[1]);
  ASSERT_TRUE(gate.awaitEntered(13));
  EXPECT_EQ(gate.enteredNow(), 13);
  EXPECT_EQ(r1.back().error().message, "hung19: demasiadas consultas sin respuesta");
  EXPECT_TRUE(r1.back().error().isTimedOut());

  for (int cycle = 2; cycle <= 4; ++cycle) {
    SCOPED_TRACE(cycle);
    auto later = std::async(std::launch::async, [&] { return calls.runAll(batch(20)); });
    ASSERT_TRUE(testing::doneWithoutTime(later)) << "a later batch waited on the clock";
    auto r = later.get();
    EXPECT_TRUE(r[0] && r[1]);
    EXPECT_EQ(r[2].error().message, "hung0: la consulta anterior sigue sin respuesta");
    EXPECT_LE(calls.threads(), kCeiling);
  }
  ASSERT_TRUE(gate.awaitEntered(13));
  EXPECT_EQ(gate.enteredNow(), 13) << "no further call of a new key was started";
  gate.release();
}

// Keys that answer and then hang, keys that hang from their first call, and
// both, with the live keys before or after them in the batch. In every
// batch the first call and every live key answer; once each key that hangs
// has been started, it is refused at once, and a batch costs no time.
TEST(DeadlineRunner, KeysThatAnsweredAndThenHangLeaveTheLiveKeysTheirThreads) {
  constexpr auto kDeadline = 100ms;
  constexpr int kLive = 6, kBatches = 5;
  const struct {
    const char* name;
    int early;  // keys that hang from batch 1
    int late;   // keys that answer in batch 1 and hang from batch 2
    bool liveFirst;
  } cases[] = {
      {"answered, then stuck", 0, 18, true},
      {"answered, then stuck, the live keys last", 0, 18, false},
      {"stuck from the first call, the live keys last", 18, 0, false},
      {"both", 9, 9, false},
      {"more than a batch can start", 0, 40, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Gate gate;
    DeadlineRunner calls(clock, kDeadline);
    auto batch = [&](int n) {
      std::vector<DeadlineRunner::Call<int>> b;
      b.push_back({"root", [] { return Result<int>(0); }});
      auto live = [&] {
        for (int i = 0; i < kLive; ++i)
          b.push_back({"live" + std::to_string(i), [] { return Result<int>(1); }});
      };
      if (c.liveFirst) live();
      for (int i = 0; i < c.early; ++i) b.push_back({"early" + std::to_string(i), gate.blocking(9)});
      for (int i = 0; i < c.late; ++i) {
        b.push_back(
            {"late" + std::to_string(i),
             n == 1 ? std::function<Result<int>()>([] { return Result<int>(2); }) : gate.blocking(9)});
      }
      if (!c.liveFirst) live();
      return b;
    };
    for (int n = 1; n <= kBatches; ++n) {
      SCOPED_TRACE("batch " + std::to_string(n));
      auto work = std::async(std::launch::async, [&] { return calls.runAll(batch(n)); });
      if (n < kBatches) {
        testing::moveClockUntilDone(clock, work, kDeadline / 10, onlyGated(calls, gate));
      } else {
        ASSERT_TRUE(testing::doneWithoutTime(work)) << "the last batch waited on the clock";
      }
      auto r = work.get();
      const auto keys = batch(n);
      for (size_t i = 0; i < r.size(); ++i) {
        const std::string& key = keys[i].key;
        if (key == "root" || key.starts_with("live")) {
          EXPECT_TRUE(r[i]) << r[i].error().message;
        } else if (n == kBatches) {
          ASSERT_FALSE(r[i]);
          EXPECT_EQ(r[i].error().message, key + ": la consulta anterior sigue sin respuesta");
        }
      }
      EXPECT_LE(calls.threads(), DeadlineRunner::kMaxThreads);
    }
    EXPECT_EQ(gate.enteredNow(), c.early + c.late) << "a key that hangs was started twice, or never";
    gate.release();
  }
}

// Once the calls that hung return, their keys are asked again and the
// threads beyond the pool end.
TEST(DeadlineRunner, HungCallsThatReturnFreeTheirKeysAndThreads) {
  FakeClock clock;
  Gate gate;
  DeadlineRunner calls(clock, 100ms);
  std::vector<DeadlineRunner::Call<int>> b;
  for (int i = 0; i < 5; ++i) b.push_back({"k" + std::to_string(i), gate.blocking(i)});
  auto work = std::async(std::launch::async, [&] { return calls.runAll(std::move(b)); });
  ASSERT_TRUE(gate.awaitEntered(2));
  testing::moveClockUntilDone(clock, work, 10ms, onlyGated(calls, gate));
  ASSERT_TRUE(gate.awaitEntered(5));
  EXPECT_EQ(gate.enteredNow(), 5);
  EXPECT_GE(calls.threads(), 5u);
  gate.release();
  // The threads end on their own after the release: wait for them with a
  // generous real bound.
  for (int i = 0; i < 60'000 && calls.threads() > DeadlineRunner::kPoolSize; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(calls.threads(), DeadlineRunner::kPoolSize);
  EXPECT_FALSE(calls.hanging("k0"));
  auto again = calls.runAll(one<int>("k0", [] { return Result<int>(7); })).front();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 7);
}

}  // namespace
}  // namespace orvek::deadline
