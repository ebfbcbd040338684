// Calls that may hang, run with a deadline, several at a time.
//
// DeadlineRunner runs calls on a small pool of worker threads. runAll()
// hands over a batch of calls at once and waits for all of them under one
// deadline, counted from the start of the batch: any number of calls that
// hang cost the batch that deadline once, not once each. The workers stay
// between batches, so a call costs a hand-over between two threads rather
// than a thread's start.
//
// A call that finishes in time gives its result. One that does not is left
// running and gives an error, and its key (what the caller names the call
// by, a mount point for instance) is marked as hanging until the call
// returns. While a key hangs, a new call under it is refused at once,
// without starting anything: a source that does not answer costs the
// deadline once, not on every use. A call still waiting for a worker at the
// deadline is not started at all, gives the same error, and leaves its key
// free.
//
// Threads. At most `poolSize` calls that are not stuck run at once. A call
// that has run for a tenth of the deadline, or that missed the deadline, is
// stuck and gets a worker added beside it, so calls that answer do not
// queue behind calls that hang. There are never more than `maxThreads`
// threads, stuck ones included, and the threads are shared out so that
// stuck calls never hold the ones that the calls that answer need (admit()
// below): the calls of keys that did not answer in the batch before hold at
// most maxThreads - poolSize - 1 threads between them, running or stuck; the
// calls of keys that did answer may use all but one; and the last one is
// kept for the batch's first call (the root file system, for the disks).
// Once the calls of new keys that hang hold every thread that is theirs, a
// further call of a new key is refused at once rather than left to wait for
// the deadline, so that however many calls hang, they cost the batch in
// which they first hang the deadline once, and later batches nothing. Once
// stuck calls return, the threads beyond the pool end.
//
// Time. The deadline, the stuck rule and the waits go through the clock
// that the caller gives, so that tests can run them on a fake clock. Only
// the caller's thread and the workers it has handed calls to read it, and
// only inside runAll(); it must outlive the runner.
//
// Thread rules. The runner is used from one thread. A call runs on a worker
// and may outlive the caller's wait by any time, so it must own copies of
// everything it uses (capture by value), and whatever it reaches by
// reference must be safe to use from another thread, alongside the batch's
// other calls, and must live until the call returns (the process's
// statistics reader, for instance). The worker never touches the caller's
// data: it writes its result into a slot of its own, which the caller reads
// only after the worker is done. Worker threads are detached and share the
// runner's bookkeeping through a shared pointer, so the runner may be
// destroyed while a call still hangs; idle workers end when their runner
// goes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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

// The calls that run now, stuck ones included, and the stuck ones alone,
// by the standing they started with.
struct Occupancy {
  std::array<size_t, 3> running{};
  std::array<size_t, 3> stuck{};
};

enum class Admission : uint8_t {
  kStart,   // a worker may take the call now
  kWait,    // not yet: calls that are not stuck fill what it may use
  kRefuse,  // stuck calls hold all that it may use: give up at once
};

// Whether a call of standing `s` may start now. No more than poolSize calls
// that are not stuck run at once. A new call may use maxThreads - poolSize
// - 1 threads, shared with the other new ones; an answered one any thread
// but the last, shared with every call but the first; the first call any.
// A call whose share is held by stuck calls alone is refused. maxThreads is
// at least poolSize + 2, as the runner makes it.
[[nodiscard]] Admission admit(Standing s, const Occupancy& now, size_t poolSize, size_t maxThreads);

class DeadlineRunner {
 public:
  static constexpr size_t kPoolSize = 2;
  static constexpr size_t kMaxThreads = 16;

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
  // answered or the deadline has passed. The first call of the batch stands
  // first (see admit()). Errors: "KEY: sin respuesta tras N ms" when the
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
  // Runs the batch; for each call, success when it returned within the
  // deadline (its effects are then visible to the caller).
  [[nodiscard]] std::vector<Result<void>> runErased(std::vector<Work> batch);

  clock::Clock& clock_;
  std::chrono::nanoseconds deadline_;
  std::shared_ptr<State> state_;
};

}  // namespace orvek::deadline
