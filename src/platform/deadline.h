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
// Threads. The pool keeps `poolSize` workers for calls that answer. A worker
// stuck in a call counts apart: a call that has run for a tenth of the
// deadline while others wait, or that missed the deadline, gets a worker
// added beside it, so calls that answer do not queue behind calls that hang.
// There are never more than `maxThreads` threads, stuck ones included; past
// that, new calls wait for a worker that returns. Once stuck calls return,
// the threads beyond the pool end.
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

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace orvek::platform {

class DeadlineRunner {
 public:
  static constexpr size_t kPoolSize = 2;
  static constexpr size_t kMaxThreads = 16;

  explicit DeadlineRunner(std::chrono::nanoseconds deadline, size_t poolSize = kPoolSize,
                          size_t maxThreads = kMaxThreads);
  ~DeadlineRunner();
  DeadlineRunner(const DeadlineRunner&) = delete;
  DeadlineRunner& operator=(const DeadlineRunner&) = delete;

  template <typename T>
  struct Call {
    std::string key;
    std::function<Result<T>()> call;
  };

  // Runs every call of the batch, at the same time as far as the pool
  // allows, and returns their results in the batch's order once all have
  // answered or the deadline has passed. Errors: "KEY: sin respuesta tras N
  // ms" when the deadline passed, "KEY: la consulta anterior sigue sin
  // respuesta" when an earlier call under `key` still hangs (or the batch
  // names the key twice), and "KEY: no se pudo iniciar la consulta: ..."
  // when no worker could be started. A call that throws gives "KEY: la
  // consulta falló". The first two have code kTimedOut: the source did not
  // answer in time, now or on an earlier call.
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

  // One call alone, with the same rules.
  template <typename T>
  [[nodiscard]] Result<T> run(const std::string& key, std::function<Result<T>()> call) {
    std::vector<Call<T>> one;
    one.push_back({key, std::move(call)});
    return std::move(runAll(std::move(one)).front());
  }

  // Whether a call under `key` is still running after its deadline.
  [[nodiscard]] bool hanging(const std::string& key) const;
  // Calls under any key that have not returned yet.
  [[nodiscard]] size_t running() const;
  // Worker threads alive, stuck ones included.
  [[nodiscard]] size_t threads() const;
  // Waits until no call is running and the threads are back to the pool's
  // size, at most `timeout`; true when they are. For tests, which must not
  // let a worker outlive what it refers to.
  bool waitIdle(std::chrono::nanoseconds timeout) const;

 private:
  struct State;
  struct Job;
  struct Work {
    std::string key;
    std::function<void()> run;
  };
  // Runs the batch; for each call, success when it returned within the
  // deadline (its effects are then visible to the caller).
  [[nodiscard]] std::vector<Result<void>> runErased(std::vector<Work> batch);

  std::chrono::nanoseconds deadline_;
  std::shared_ptr<State> state_;
};

}  // namespace orvek::platform
