// Calls that may hang, run with a deadline.
//
// DeadlineRunner runs each call on a worker thread and waits for it at most
// `deadline`. One worker serves call after call, so a call costs a hand-over
// between two threads rather than a thread's start; a worker whose call
// missed its deadline is left to it, and the next call gets a fresh worker. A call that finishes in time
// gives its result; one that does not is left running and gives an error at once, and its key (what the
// caller names the call by, a mount point for instance) is marked as hanging until the call returns. While a
// key hangs, a new call under it is refused at once, without starting anything: a source that does not answer
// costs the deadline once, not on every use.
//
// Thread rules. The runner is used from one thread. The call runs on the
// worker and may outlive the caller's wait by any time, so it must own
// copies of everything it uses (capture by value), and whatever it reaches
// by reference must be safe to use from another thread and must live until
// the call returns (the process's statistics reader, for instance). The
// worker never touches the caller's data: it writes its result into a slot
// of its own, which the caller reads only after the worker is done. Worker
// threads are detached and share the runner's bookkeeping through a shared
// pointer, so the runner may be destroyed while a call still hangs; an idle
// worker ends when its runner goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace orvek::platform {

class DeadlineRunner {
 public:
  explicit DeadlineRunner(std::chrono::nanoseconds deadline);
  ~DeadlineRunner();
  DeadlineRunner(const DeadlineRunner&) = delete;
  DeadlineRunner& operator=(const DeadlineRunner&) = delete;

  // Runs `call` under `key`. Errors: "KEY: sin respuesta tras N ms" when the
  // deadline passed, "KEY: la consulta anterior sigue sin respuesta" when an
  // earlier call under `key` still hangs, and "KEY: no se pudo iniciar la
  // consulta: ..." when no worker could be started. A call that throws gives
  // "KEY: la consulta falló". The first two have code kTimedOut: the source
  // did not answer in time, now or on an earlier call.
  template <typename T>
  [[nodiscard]] Result<T> run(const std::string& key, std::function<Result<T>()> call) {
    auto slot = std::make_shared<std::optional<Result<T>>>();
    auto work = [slot, call = std::move(call)]() mutable { slot->emplace(call()); };
    if (auto started = runErased(key, std::move(work)); !started) return std::unexpected(started.error());
    if (!slot->has_value()) return fail(key + ": la consulta falló");
    return std::move(**slot);
  }

  // Whether a call under `key` is still running after its deadline.
  [[nodiscard]] bool hanging(const std::string& key) const;
  // Calls under any key that have not returned yet.
  [[nodiscard]] size_t running() const;
  // Waits until no call is running, at most `timeout`; true when none is.
  // For tests, which must not let a worker outlive what it refers to.
  bool waitIdle(std::chrono::nanoseconds timeout) const;

 private:
  struct State;
  struct Worker;
  // Runs `work` on a worker; success when it returned within the deadline
  // (its effects are then visible to the caller).
  [[nodiscard]] Result<void> runErased(const std::string& key, std::function<void()> work);

  std::chrono::nanoseconds deadline_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Worker> idle_;  // the worker that takes the next call, if any
};

}  // namespace orvek::platform
