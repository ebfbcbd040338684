#include "platform/deadline.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace orvek::platform {

using Clock = std::chrono::steady_clock;

// One call of a batch, from its hand-over until it returns.
struct DeadlineRunner::Job {
  enum class Phase { Queued, Running, Done };

  std::string key;
  std::function<void()> run;
  Phase phase = Phase::Queued;
  Clock::time_point started;
  bool stuck = false;  // counted in State::stuck while it runs
};

// The bookkeeping that the caller and the workers share, all under `mutex`.
// A worker holds its own reference, so a call that hangs past the runner's
// life still has somewhere to report to.
struct DeadlineRunner::State {
  mutable std::mutex mutex;
  std::condition_variable workReady;        // wakes workers: a job queued, or the runner gone
  mutable std::condition_variable changed;  // wakes the caller: a job or a thread ended
  std::deque<std::shared_ptr<Job>> queue;
  std::unordered_set<std::string> busy;  // keys whose call has not returned
  size_t pending = 0;                    // jobs queued or running
  size_t threads = 0;                    // worker threads alive
  size_t executing = 0;                  // jobs that a worker runs now
  size_t stuck = 0;                      // of those, the ones marked stuck
  size_t poolSize = 0;
  size_t maxThreads = 0;
  bool stopped = false;

  // Threads that may run calls that answer: the pool, plus one for each
  // worker stuck in a call, within the bound.
  size_t wantedThreads() const { return std::min(poolSize + stuck, maxThreads); }

  static void workerLoop(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
      s->workReady.wait(lock, [&] { return !s->queue.empty() || s->stopped; });
      if (s->queue.empty()) break;
      std::shared_ptr<Job> job = std::move(s->queue.front());
      s->queue.pop_front();
      job->phase = Job::Phase::Running;
      job->started = Clock::now();
      ++s->executing;
      std::function<void()> run = std::move(job->run);
      job->run = nullptr;
      lock.unlock();
      try {
        run();
      } catch (...) {
        // The caller sees an empty result slot.
      }
      // Whatever the call captured goes before the caller may be told that
      // nothing is running any more.
      run = nullptr;
      lock.lock();
      job->phase = Job::Phase::Done;
      --s->executing;
      if (job->stuck) --s->stuck;
      s->busy.erase(job->key);
      --s->pending;
      s->changed.notify_all();
      // A thread added beside a stuck one ends once there is nothing to do.
      if (s->queue.empty() && (s->stopped || s->threads > s->wantedThreads())) break;
    }
    --s->threads;
    s->changed.notify_all();
  }

  // Starts workers while queued jobs outnumber the idle ones and the bound
  // allows. Under the lock. An error only when no thread could be started
  // and none is left to take the queue.
  Result<void> topUp(const std::shared_ptr<State>& self) {
    size_t idle = threads - executing;
    while (queue.size() > idle && threads < wantedThreads()) {
      try {
        std::thread([self] { workerLoop(self); }).detach();
      } catch (const std::system_error& e) {
        if (threads == 0) return fail(std::string("no se pudo iniciar la consulta: ") + e.what());
        break;
      }
      ++threads;
      ++idle;
    }
    workReady.notify_all();
    return {};
  }
};

DeadlineRunner::DeadlineRunner(std::chrono::nanoseconds deadline, size_t poolSize, size_t maxThreads)
    : deadline_(deadline), state_(std::make_shared<State>()) {
  state_->poolSize = std::max<size_t>(poolSize, 1);
  state_->maxThreads = std::max(maxThreads, state_->poolSize);
}

DeadlineRunner::~DeadlineRunner() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->workReady.notify_all();
}

bool DeadlineRunner::hanging(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  return state_->busy.contains(key);
}

size_t DeadlineRunner::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

size_t DeadlineRunner::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

bool DeadlineRunner::waitIdle(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(
      lock, timeout, [&] { return state_->pending == 0 && state_->threads <= state_->poolSize; });
}

std::vector<Result<void>> DeadlineRunner::runErased(std::vector<Work> batch) {
  const auto start = Clock::now();
  const auto deadlineAt = start + deadline_;
  // A call that has run this long while others wait gets a worker beside it.
  const auto stuckAfter = std::max<std::chrono::nanoseconds>(deadline_ / 10, std::chrono::milliseconds(1));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_).count();

  State& s = *state_;
  std::vector<Result<void>> results(batch.size());
  std::vector<std::shared_ptr<Job>> jobs(batch.size());
  std::unique_lock lock(s.mutex);
  for (size_t i = 0; i < batch.size(); ++i) {
    if (s.busy.contains(batch[i].key)) {
      results[i] = fail(batch[i].key + ": la consulta anterior sigue sin respuesta", ErrorCode::kTimedOut);
      continue;
    }
    s.busy.insert(batch[i].key);
    ++s.pending;
    jobs[i] = std::make_shared<Job>();
    jobs[i]->key = std::move(batch[i].key);
    jobs[i]->run = std::move(batch[i].run);
    s.queue.push_back(jobs[i]);
  }

  // Takes a job that never reached a worker back out of the queue.
  auto withdraw = [&](const std::shared_ptr<Job>& job) {
    s.queue.erase(std::find(s.queue.begin(), s.queue.end(), job));
    s.busy.erase(job->key);
    --s.pending;
    job->phase = Job::Phase::Done;
  };

  if (auto started = s.topUp(state_); !started) {
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (!jobs[i]) continue;
      withdraw(jobs[i]);
      results[i] = std::unexpected(started.error().wrap(jobs[i]->key));
      jobs[i] = nullptr;
    }
  }

  for (;;) {
    bool waiting = false, queued = false;
    const auto now = Clock::now();
    for (const auto& job : jobs) {
      if (!job || job->phase == Job::Phase::Done) continue;
      waiting = true;
      if (job->phase == Job::Phase::Queued) {
        queued = true;
      } else if (!job->stuck && now - job->started >= stuckAfter) {
        job->stuck = true;
        ++s.stuck;
      }
    }
    if (!waiting || now >= deadlineAt) break;
    if (queued) (void)s.topUp(state_);
    s.changed.wait_until(lock, std::min(deadlineAt, now + stuckAfter));
  }

  for (size_t i = 0; i < jobs.size(); ++i) {
    const auto& job = jobs[i];
    if (!job) continue;
    if (job->phase == Job::Phase::Done) {
      results[i] = {};
      continue;
    }
    if (job->phase == Job::Phase::Queued) {
      withdraw(job);
    } else if (!job->stuck) {
      job->stuck = true;
      ++s.stuck;
    }
    results[i] = fail(job->key + ": sin respuesta tras " + std::to_string(ms) + " ms", ErrorCode::kTimedOut);
  }
  return results;
}

}  // namespace orvek::platform
