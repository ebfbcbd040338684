#include "clock/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/fake_clock.h"

namespace orvek {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClock;

// A generous real bound for what must happen without any wait: it only
// turns a hang into a failure.
constexpr auto kHang = seconds(60);

TEST(SystemClock, WaitReturnsTheConditionAtAPassedDeadline) {
  orvek::clock::SystemClock clock;
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  EXPECT_FALSE(clock.waitUntil(lock, cv, clock.steadyNow() - seconds(1), [] { return false; }));
  EXPECT_TRUE(clock.waitFor(lock, cv, seconds(-1), [] { return true; }));
  EXPECT_TRUE(lock.owns_lock());
}

// A waiter on another thread: its deadline is 10 s of fake time away.
struct Waiter {
  FakeClock& clock;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::future<bool> result;

  explicit Waiter(FakeClock& c) : clock(c) {
    const auto deadline = clock.steadyNow() + seconds(10);
    result = std::async(std::launch::async, [this, deadline] {
      std::unique_lock lock(m);
      bool got = clock.waitUntil(lock, cv, deadline, [&] { return ready; });
      EXPECT_TRUE(lock.owns_lock());
      return got;
    });
  }
};

TEST(FakeClock, AWaiterWakesAtItsDeadlineInFakeTimeOnly) {
  FakeClock clock;
  Waiter w(clock);
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(seconds(9));
  // Woken, it looks at the time, finds it short and waits again.
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(w.result.wait_for(milliseconds(0)), std::future_status::timeout);
  clock.advance(seconds(1));
  ASSERT_EQ(w.result.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(w.result.get());
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(FakeClock, AWaiterWakesWhenItsConditionIsNotified) {
  FakeClock clock;
  Waiter w(clock);
  ASSERT_TRUE(clock.awaitWaiters(1));
  {
    std::lock_guard lock(w.m);
    w.ready = true;
  }
  w.cv.notify_all();
  ASSERT_EQ(w.result.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(w.result.get());
  EXPECT_EQ(clock.elapsed(), seconds(0));
}

TEST(FakeClock, SleepMovesTheTimeAndWakesWaiters) {
  FakeClock clock;
  Waiter w(clock);
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.sleepFor(seconds(10));
  ASSERT_EQ(w.result.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(w.result.get());
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], seconds(10));
}

// The advance races the waiter's start on purpose: whether the waiter looks
// at the time before or after it moves, it must not miss the move.
TEST(FakeClock, AnAdvanceThatRacesTheWaitIsNeverLost) {
  for (int round = 0; round < 2000; ++round) {
    FakeClock clock;
    std::mutex m;
    std::condition_variable cv;
    auto waiter = std::async(std::launch::async, [&] {
      std::unique_lock lock(m);
      return clock.waitUntil(lock, cv, std::chrono::steady_clock::time_point(milliseconds(1)),
                             [] { return false; });
    });
    clock.advance(milliseconds(1));
    ASSERT_EQ(waiter.wait_for(kHang), std::future_status::ready) << "round " << round;
  }
}

TEST(FakeClock, ManyWaitersAllWakeOnOneAdvance) {
  FakeClock clock;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, i] {
      std::unique_lock lock(m);
      return clock.waitFor(lock, cv, seconds(1 + i % 2), [] { return false; });
    }));
  }
  ASSERT_TRUE(clock.awaitWaiters(8));
  clock.advance(seconds(1));
  ASSERT_TRUE(clock.awaitWaiters(4)) << "the ones with 2 s wait on";
  clock.advance(seconds(1));
  for (auto& w : waiters) ASSERT_EQ(w.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(clock.awaitWaiters(1, milliseconds(0)));
}

}  // namespace
}  // namespace orvek
