// DeadlineRunner: calls that may hang, run on a small pool of threads under
// one deadline per batch. A call that answers in time gives its result; one
// that does not is left running, gives an error, and its key is refused at
// once until the call returns, so a source that hangs costs one deadline,
// not one per use. Stuck calls never take the threads that the calls that
// answer need: each key holds at most one thread, and the bound grows with
// the keys that can hang, up to a ceiling (see admit()).
//
// Threads: used from one thread. A call runs on a worker and may outlive the
// wait, so it must own what it uses, or reach only what is safe from another
// thread and lives until the call returns. The clock must outlive the runner.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"

namespace orvek::deadline {

// How a call stands with its runner, best first: the batch's first call,
// a call whose key answered in the batch before, or any other.
enum class Standing : uint8_t { kFirst, kAnswered, kNew };

// The calls that run now: those not stuck by the standing they started
// with, and the stuck ones, each charged to the key that hangs whatever it
// started as.
struct Occupancy {
  std::array<size_t, 3> running{};
  size_t stuck = 0;
};

enum class Admission : uint8_t {
  kStart,   // a worker may take the call now
  kWait,    // not yet: calls that are not stuck fill what it may use
  kRefuse,  // stuck calls hold every thread it may use: give up at once
};

// Whether a call of standing `s` may start now, with `maxThreads` the
// batch's bound. No more than poolSize calls that are not stuck run at once.
// A new call may use maxThreads - poolSize - 1 threads, an answered one all
// but the last, the first call any; stuck calls count against every share.
// maxThreads is at least poolSize + 2, as the runner makes it.
[[nodiscard]] Admission admit(Standing s, const Occupancy& now, size_t poolSize, size_t maxThreads);

class DeadlineRunner {
 public:
  static constexpr size_t kPoolSize = 2;
  // The hard ceiling on threads. Below it, a batch's bound is the keys that
  // can hang (the batch's and those still hanging) + poolSize + 1, so that
  // every key can have its thread and no call is refused.
  static constexpr size_t kMaxThreads = 64;

  DeadlineRunner(clock::Clock& clock, std::chrono::nanoseconds deadline, size_t poolSize = kPoolSize,
                 size_t maxThreads = kMaxThreads);
  ~DeadlineRunner();
  DeadlineRunner(const DeadlineRunner&) = delete;
  DeadlineRunner& operator=(const DeadlineRunner&) = delete;

  template <typename T>
  struct Call {
    std::string key;
    std::function<Result<T>()> call;
  };

  // Runs every call of the batch, at the same time as far as the threads
  // allow, and returns their results in the batch's order once all have
  // answered or the deadline, counted from the batch's start, has passed. A
  // call still waiting for a worker then is not started. Errors: "KEY: sin respuesta tras N ms" when the
  // deadline passed, "KEY: la consulta anterior sigue sin respuesta" when an
  // earlier call under `key` still hangs (or the batch names the key twice),
  // "KEY: demasiadas consultas sin respuesta" when calls that hang hold the
  // threads the call may use, and "KEY: no se pudo iniciar la consulta: ..."
  // when no worker could be started. A call that throws gives "KEY: la
  // consulta falló". The first three have code kTimedOut: the source did
  // not answer in time, now or on an earlier call, or others did not.
  template <typename T>
  [[nodiscard]] std::vector<Result<T>> runAll(std::vector<Call<T>> calls) {
    std::vector<std::shared_ptr<std::optional<Result<T>>>> slots;
    std::vector<Work> work;
    slots.reserve(calls.size());
    work.reserve(calls.size());
    for (auto& c : calls) {
      auto slot = std::make_shared<std::optional<Result<T>>>();
      slots.push_back(slot);
      work.push_back({c.key, [slot, call = std::move(c.call)]() mutable { slot->emplace(call()); }});
    }
    std::vector<Result<void>> started = runErased(std::move(work));
    std::vector<Result<T>> results;
    results.reserve(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      if (!started[i]) {
        results.push_back(std::unexpected(started[i].error()));
      } else if (!slots[i]->has_value()) {
        results.push_back(fail(calls[i].key + ": la consulta falló"));
      } else {
        results.push_back(std::move(**slots[i]));
      }
    }
    return results;
  }

  // Whether a call under `key` is still running after its deadline.
  [[nodiscard]] bool hanging(const std::string& key) const;
  // Worker threads alive, stuck ones included.
  [[nodiscard]] size_t threads() const;

 private:
  // What runs now, for tests through a peer of their own: they move a fake
  // clock only while every call that runs is one that they hold.
  friend struct DeadlineRunnerPeer;
  [[nodiscard]] Occupancy occupancy() const;

  struct State;
  struct Job;
  struct Work {
    std::string key;
    std::function<void()> run;
  };
  // One batch in flight: its jobs, null where a call was answered at once.
  struct Batch {
    std::vector<std::shared_ptr<Job>> jobs;
    std::vector<Result<void>> results;
  };
  // Runs the batch; for each call, success when it returned within the
  // deadline (its effects are then visible to the caller).
  [[nodiscard]] std::vector<Result<void>> runErased(std::vector<Work> work);
  // The steps of a batch, under the state's lock: admission (keys, standing,
  // the bound, the queue), the first workers, the wait until every call has
  // answered or the deadline, and the results.
  [[nodiscard]] Batch admitBatch(std::vector<Work> work);
  void startBatch(Batch& b);
  void awaitBatch(Batch& b, std::unique_lock<std::mutex>& lock);
  void closeBatch(Batch& b);

  clock::Clock& clock_;
  std::chrono::nanoseconds deadline_;
  std::shared_ptr<State> state_;
};

}  // namespace orvek::deadline
