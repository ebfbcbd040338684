#include "platform/deadline.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace orvek::platform {

// The bookkeeping that the caller and the workers share. A worker holds its
// own reference, so a call that hangs past the runner's life still has
// somewhere to report to.
struct DeadlineRunner::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::unordered_set<std::string> busy;  // keys whose call has not returned
  size_t running = 0;
};

// One worker thread and the call handed to it. `retired` tells the thread to
// end once it has no call: its runner is gone, or gave up waiting for it.
struct DeadlineRunner::Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> call;
  bool retired = false;

  static void loop(const std::shared_ptr<Worker>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->wake.wait(lock, [&] { return self->call != nullptr || self->retired; });
      if (self->call == nullptr) return;
      std::function<void()> call = std::move(self->call);
      self->call = nullptr;
      lock.unlock();
      call();
      call = nullptr;
      lock.lock();
      if (self->retired) return;
    }
  }

  void retire() {
    std::lock_guard lock(mutex);
    retired = true;
    wake.notify_all();
  }
};

DeadlineRunner::DeadlineRunner(std::chrono::nanoseconds deadline)
    : deadline_(deadline), state_(std::make_shared<State>()) {}

DeadlineRunner::~DeadlineRunner() {
  if (idle_) idle_->retire();
}

bool DeadlineRunner::hanging(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  return state_->busy.contains(key);
}

size_t DeadlineRunner::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

bool DeadlineRunner::waitIdle(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->running == 0; });
}

Result<void> DeadlineRunner::runErased(const std::string& key, std::function<void()> work) {
  // Set by the worker under the mutex once `work` has returned.
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->busy.contains(key))
      return fail(key + ": la consulta anterior sigue sin respuesta", ErrorCode::kTimedOut);
    state_->busy.insert(key);
    ++state_->running;
  }

  auto call = [state = state_, key, done, work = std::move(work)]() mutable {
    try {
      work();
    } catch (...) {
      // The caller sees an empty result slot.
    }
    // Whatever the call captured goes before the caller may be told that
    // nothing is running any more.
    work = nullptr;
    std::lock_guard lock(state->mutex);
    *done = true;
    state->busy.erase(key);
    --state->running;
    state->changed.notify_all();
  };

  if (!idle_) {
    try {
      auto worker = std::make_shared<Worker>();
      std::thread([worker] { Worker::loop(worker); }).detach();
      idle_ = std::move(worker);
    } catch (const std::system_error& e) {
      std::lock_guard lock(state_->mutex);
      state_->busy.erase(key);
      --state_->running;
      return fail(key + ": no se pudo iniciar la consulta: " + e.what());
    }
  }
  {
    std::lock_guard lock(idle_->mutex);
    idle_->call = std::move(call);
    idle_->wake.notify_one();
  }

  std::unique_lock lock(state_->mutex);
  if (state_->changed.wait_for(lock, deadline_, [&] { return *done; })) return {};
  lock.unlock();
  // The worker is stuck in this call: leave it to end when the call does,
  // and give the next call a worker of its own.
  idle_->retire();
  idle_ = nullptr;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_).count();
  return fail(key + ": sin respuesta tras " + std::to_string(ms) + " ms", ErrorCode::kTimedOut);
}

}  // namespace orvek::platform
