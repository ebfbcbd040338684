#include "deadline/deadline.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace orvek::deadline {

namespace {

size_t sum(const std::array<size_t, 3>& counts, size_t from = 0) {
  return std::accumulate(counts.begin() + static_cast<std::ptrdiff_t>(from), counts.end(), size_t{0});
}

size_t at(Standing s) { return static_cast<size_t>(s); }

}  // namespace

Admission admit(Standing s, const Occupancy& now, size_t poolSize, size_t maxThreads) {
  // The share of the threads that a call of this standing may use, and the
  // calls that use that share with it: those of its own standing and below.
  size_t share = maxThreads;
  if (s == Standing::kAnswered) share = maxThreads - 1;
  if (s == Standing::kNew) share = maxThreads - poolSize - 1;
  const size_t running = sum(now.running, at(s));
  const size_t stuck = sum(now.stuck, at(s));
  if (stuck >= share) return Admission::kRefuse;
  if (running >= share || sum(now.running) >= maxThreads) return Admission::kWait;
  if (sum(now.running) - sum(now.stuck) >= poolSize) return Admission::kWait;
  return Admission::kStart;
}

// One call of a batch, from its hand-over until it returns.
struct DeadlineRunner::Job {
  enum class Phase { kQueued, kRunning, kDone };

  std::string key;
  std::function<void()> run;
  Standing standing = Standing::kNew;
  Phase phase = Phase::kQueued;
  std::chrono::steady_clock::time_point started;
  bool stuck = false;  // counted in State::occupancy.stuck while it runs
};

// The bookkeeping that the caller and the workers share, all under `mutex`.
// A worker holds its own reference, so a call that hangs past the runner's
// life still has somewhere to report to.
struct DeadlineRunner::State {
  mutable std::mutex mutex;
  std::condition_variable workReady;  // wakes workers: a job may start, or the runner is gone
  std::condition_variable changed;    // wakes the caller: a job started or ended, a thread ended
  clock::Clock* clock = nullptr;
  std::deque<std::shared_ptr<Job>> queue;    // best standing first
  std::unordered_set<std::string> busy;      // keys whose call has not returned
  std::unordered_set<std::string> answered;  // keys that stand as answered in the next batch
  Occupancy occupancy;
  size_t threads = 0;   // worker threads alive
  uint64_t events = 0;  // counts what `changed` is notified for
  size_t poolSize = 0;
  size_t maxThreads = 0;
  bool stopped = false;

  // Threads that may run calls that answer: the pool, plus one for each
  // worker stuck in a call, within the bound.
  size_t wantedThreads() const { return std::min(poolSize + sum(occupancy.stuck), maxThreads); }

  Admission admission(const Job& job) const { return admit(job.standing, occupancy, poolSize, maxThreads); }

  // The first queued job that may start now, or the queue's end.
  std::deque<std::shared_ptr<Job>>::iterator nextJob() {
    return std::find_if(queue.begin(), queue.end(),
                        [&](const auto& job) { return admission(*job) == Admission::kStart; });
  }

  void changedNow() {
    ++events;
    changed.notify_all();
  }

  static void workerLoop(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
      s->workReady.wait(lock, [&] { return s->stopped || s->nextJob() != s->queue.end(); });
      if (s->stopped) break;
      auto next = s->nextJob();
      std::shared_ptr<Job> job = std::move(*next);
      s->queue.erase(next);
      job->phase = Job::Phase::kRunning;
      job->started = s->clock->steadyNow();
      ++s->occupancy.running[at(job->standing)];
      s->changedNow();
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
      job->phase = Job::Phase::kDone;
      --s->occupancy.running[at(job->standing)];
      if (job->stuck) --s->occupancy.stuck[at(job->standing)];
      s->busy.erase(job->key);
      s->changedNow();
      // A thread added beside a stuck one ends once there is nothing to do.
      if (s->nextJob() == s->queue.end() && (s->stopped || s->threads > s->wantedThreads())) break;
    }
    --s->threads;
    s->changedNow();
  }

  // Starts workers while the jobs that may start now outnumber the idle
  // workers and the bound allows. Under the lock. An error only when no
  // thread could be started and none is left to take the queue.
  Result<void> topUp(const std::shared_ptr<State>& self) {
    Occupancy after = occupancy;
    size_t startable = 0;
    for (const auto& job : queue) {
      if (admit(job->standing, after, poolSize, maxThreads) != Admission::kStart) continue;
      ++after.running[at(job->standing)];
      ++startable;
    }
    size_t idle = threads - sum(occupancy.running);
    while (startable > idle && threads < maxThreads) {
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

DeadlineRunner::DeadlineRunner(clock::Clock& clock, std::chrono::nanoseconds deadline, size_t poolSize,
                               size_t maxThreads)
    : clock_(clock), deadline_(deadline), state_(std::make_shared<State>()) {
  state_->clock = &clock;
  state_->poolSize = std::max<size_t>(poolSize, 1);
  state_->maxThreads = std::max(maxThreads, state_->poolSize + 2);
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

Occupancy DeadlineRunner::occupancy() const {
  std::lock_guard lock(state_->mutex);
  return state_->occupancy;
}

size_t DeadlineRunner::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::vector<Result<void>> DeadlineRunner::runErased(std::vector<Work> batch) {
  const auto start = clock_.steadyNow();
  const auto deadlineAt = start + deadline_;
  // A call that has run this long while others wait gets a worker beside it.
  const auto stuckAfter = std::max<std::chrono::nanoseconds>(deadline_ / 10, std::chrono::milliseconds(1));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_).count();

  State& s = *state_;
  std::vector<Result<void>> results(batch.size());
  std::vector<std::shared_ptr<Job>> jobs(batch.size());
  std::unique_lock lock(s.mutex);
  const std::unordered_set<std::string> answeredBefore = std::move(s.answered);
  s.answered.clear();
  for (size_t i = 0; i < batch.size(); ++i) {
    if (s.busy.contains(batch[i].key)) {
      results[i] = fail(batch[i].key + ": la consulta anterior sigue sin respuesta", ErrorCode::kTimedOut);
      continue;
    }
    s.busy.insert(batch[i].key);
    jobs[i] = std::make_shared<Job>();
    jobs[i]->standing = i == 0                                  ? Standing::kFirst
                        : answeredBefore.contains(batch[i].key) ? Standing::kAnswered
                                                                : Standing::kNew;
    jobs[i]->key = std::move(batch[i].key);
    jobs[i]->run = std::move(batch[i].run);
  }
  for (Standing st : {Standing::kFirst, Standing::kAnswered, Standing::kNew}) {
    for (const auto& job : jobs) {
      if (job && job->standing == st) s.queue.push_back(job);
    }
  }

  // Takes a job that never reached a worker back out of the queue. A key
  // that answered before keeps that standing, since it had no chance to
  // lose it.
  auto withdraw = [&](const std::shared_ptr<Job>& job) {
    s.queue.erase(std::find(s.queue.begin(), s.queue.end(), job));
    s.busy.erase(job->key);
    job->phase = Job::Phase::kDone;
    if (job->standing != Standing::kNew) s.answered.insert(job->key);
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
    const auto now = clock_.steadyNow();
    for (const auto& job : jobs) {
      if (!job || job->phase != Job::Phase::kRunning || job->stuck) continue;
      if (now - job->started >= stuckAfter) {
        job->stuck = true;
        ++s.occupancy.stuck[at(job->standing)];
      }
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
      const auto& job = jobs[i];
      if (!job || job->phase == Job::Phase::kDone) continue;
      if (job->phase == Job::Phase::kQueued && s.admission(*job) == Admission::kRefuse) {
        withdraw(job);
        results[i] = fail(job->key + ": demasiadas consultas sin respuesta", ErrorCode::kTimedOut);
        jobs[i] = nullptr;
        continue;
      }
      waiting = true;
      queued = queued || job->phase == Job::Phase::kQueued;
    }
    if (!waiting || now >= deadlineAt) break;
    if (queued) (void)s.topUp(state_);
    // A job that may start and an idle worker to take it: let the hand-over
    // happen before waiting on the clock, so that time on the clock is time
    // that the running calls have had.
    if (s.nextJob() != s.queue.end() && s.threads > sum(s.occupancy.running)) {
      s.changed.wait(lock,
                     [&] { return s.nextJob() == s.queue.end() || s.threads <= sum(s.occupancy.running); });
      continue;
    }
    const uint64_t seen = s.events;
    (void)clock_.waitUntil(lock, s.changed, std::min(deadlineAt, now + stuckAfter),
                           [&] { return s.events != seen; });
  }

  for (size_t i = 0; i < jobs.size(); ++i) {
    const auto& job = jobs[i];
    if (!job) continue;
    if (job->phase == Job::Phase::kDone) {
      s.answered.insert(job->key);
      results[i] = {};
      continue;
    }
    if (job->phase == Job::Phase::kQueued) {
      withdraw(job);
    } else if (!job->stuck) {
      job->stuck = true;
      ++s.occupancy.stuck[at(job->standing)];
    }
    results[i] = fail(job->key + ": sin respuesta tras " + std::to_string(ms) + " ms", ErrorCode::kTimedOut);
  }
  return results;
}

}  // namespace orvek::deadline
