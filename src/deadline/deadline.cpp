// How the runner works. Workers take queued jobs, best standing first. A
// call that has run for a tenth of the deadline, or that missed it, is
// stuck: it is charged to its key, which hangs, and a worker is added beside
// it, so that calls that answer do not queue behind calls that hang. Each
// key holds at most one thread (a key whose call has not returned is
// refused), so a bound of the keys that can hang + pool + 1 leaves the pool
// to the calls that answer and one thread to the batch's first call, however
// the keys fail: answered and then stuck, stuck from their first call, or
// both. Only above the ceiling do the shares of admit() refuse calls: new
// keys first, then answered ones, the first call last. Threads beyond what
// the pool and the stuck calls need end once there is nothing to do. The
// workers are detached and share the bookkeeping through a shared pointer,
// so the runner may go while a call still hangs.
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
  // The share of the threads that a call of this standing may use; it
  // shares them with the calls of its own standing and below, and with every
  // stuck call.
  size_t share = maxThreads;
  if (s == Standing::kAnswered) share = maxThreads - 1;
  if (s == Standing::kNew) share = maxThreads - poolSize - 1;
  if (now.stuck >= share) return Admission::kRefuse;
  const size_t running = sum(now.running);
  if (now.stuck + sum(now.running, at(s)) >= share || now.stuck + running >= maxThreads)
    return Admission::kWait;
  if (running >= poolSize) return Admission::kWait;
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
  bool stuck = false;  // counted in occupancy.stuck, no longer in running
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
  size_t ceiling = 0;     // the most threads there ever are
  size_t maxThreads = 0;  // the bound of the batch under way
  bool stopped = false;

  // Threads that may run calls that answer: the pool, plus one for each
  // worker stuck in a call, within the bound.
  size_t wantedThreads() const { return std::min(poolSize + occupancy.stuck, maxThreads); }

  // The key of a running job hangs: its thread is charged to it.
  void markStuck(Job& job) {
    job.stuck = true;
    --occupancy.running[at(job.standing)];
    ++occupancy.stuck;
  }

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
      if (job->stuck) {
        --s->occupancy.stuck;
      } else {
        --s->occupancy.running[at(job->standing)];
      }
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
    size_t idle = threads - sum(occupancy.running) - occupancy.stuck;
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
  state_->ceiling = std::max(maxThreads, state_->poolSize + 2);
  state_->maxThreads = state_->ceiling;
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

std::vector<Result<void>> DeadlineRunner::runErased(std::vector<Work> work) {
  std::unique_lock lock(state_->mutex);
  Batch b = admitBatch(std::move(work));
  startBatch(b);
  awaitBatch(b, lock);
  closeBatch(b);
  return std::move(b.results);
}

// Marks each call's key as busy (refusing one that already is), gives it
// its standing, sizes the batch's bound and queues the jobs, best first.
DeadlineRunner::Batch DeadlineRunner::admitBatch(std::vector<Work> work) {
  State& s = *state_;
  Batch b{std::vector<std::shared_ptr<Job>>(work.size()), std::vector<Result<void>>(work.size())};
  const std::unordered_set<std::string> answeredBefore = std::move(s.answered);
  s.answered.clear();
  for (size_t i = 0; i < work.size(); ++i) {
    if (s.busy.contains(work[i].key)) {
      b.results[i] = fail(work[i].key + ": la consulta anterior sigue sin respuesta", ErrorCode::kTimedOut);
      continue;
    }
    s.busy.insert(work[i].key);
    auto job = std::make_shared<Job>();
    job->standing = i == 0                                 ? Standing::kFirst
                    : answeredBefore.contains(work[i].key) ? Standing::kAnswered
                                                           : Standing::kNew;
    job->key = std::move(work[i].key);
    job->run = std::move(work[i].run);
    b.jobs[i] = std::move(job);
  }
  // Every key that can hang now is busy: this batch's and those that still
  // hang from before.
  s.maxThreads = std::clamp(s.busy.size() + s.poolSize + 1, s.poolSize + 2, s.ceiling);
  for (Standing st : {Standing::kFirst, Standing::kAnswered, Standing::kNew}) {
    for (const auto& job : b.jobs) {
      if (job && job->standing == st) s.queue.push_back(job);
    }
  }
  return b;
}

namespace {

// Takes a job that never reached a worker back out of the queue. A key that
// answered before keeps that standing, since it had no chance to lose it.
template <typename State, typename Job>
void withdraw(State& s, const std::shared_ptr<Job>& job) {
  s.queue.erase(std::find(s.queue.begin(), s.queue.end(), job));
  s.busy.erase(job->key);
  job->phase = Job::Phase::kDone;
  if (job->standing != Standing::kNew) s.answered.insert(job->key);
}

}  // namespace

// Starts the first workers; where none can be started, every call fails.
void DeadlineRunner::startBatch(Batch& b) {
  State& s = *state_;
  auto started = s.topUp(state_);
  if (started) return;
  for (size_t i = 0; i < b.jobs.size(); ++i) {
    if (!b.jobs[i]) continue;
    withdraw(s, b.jobs[i]);
    b.results[i] = std::unexpected(started.error().wrap(b.jobs[i]->key));
    b.jobs[i] = nullptr;
  }
}

// Waits until every job is done or the deadline passes: marks the jobs
// that have run too long as stuck, refuses the queued ones that can no
// longer have a thread, and adds workers as the stuck ones leave room.
void DeadlineRunner::awaitBatch(Batch& b, std::unique_lock<std::mutex>& lock) {
  State& s = *state_;
  const auto deadlineAt = clock_.steadyNow() + deadline_;
  // A call that has run this long while others wait gets a worker beside it.
  const auto stuckAfter = std::max<std::chrono::nanoseconds>(deadline_ / 10, std::chrono::milliseconds(1));
  for (;;) {
    bool waiting = false, queued = false;
    const auto now = clock_.steadyNow();
    for (size_t i = 0; i < b.jobs.size(); ++i) {
      const auto& job = b.jobs[i];
      if (!job || job->phase == Job::Phase::kDone) continue;
      if (job->phase == Job::Phase::kRunning && !job->stuck && now - job->started >= stuckAfter)
        s.markStuck(*job);
      if (job->phase == Job::Phase::kQueued && s.admission(*job) == Admission::kRefuse) {
        withdraw(s, job);
        b.results[i] = fail(job->key + ": demasiadas consultas sin respuesta", ErrorCode::kTimedOut);
        b.jobs[i] = nullptr;
        continue;
      }
      waiting = true;
      queued = queued || job->phase == Job::Phase::kQueued;
    }
    if (!waiting || now >= deadlineAt) return;
    if (queued) (void)s.topUp(state_);
    // A job that may start and an idle worker to take it: let the hand-over
    // happen before waiting on the clock, so that time on the clock is time
    // that the running calls have had.
    auto busyThreads = [&] { return sum(s.occupancy.running) + s.occupancy.stuck; };
    if (s.nextJob() != s.queue.end() && s.threads > busyThreads()) {
      s.changed.wait(lock, [&] { return s.nextJob() == s.queue.end() || s.threads <= busyThreads(); });
      continue;
    }
    const uint64_t seen = s.events;
    (void)clock_.waitUntil(lock, s.changed, std::min(deadlineAt, now + stuckAfter),
                           [&] { return s.events != seen; });
  }
}

// The results: done in time, or late (left running, stuck) or never started.
void DeadlineRunner::closeBatch(Batch& b) {
  State& s = *state_;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_).count();
  for (size_t i = 0; i < b.jobs.size(); ++i) {
    const auto& job = b.jobs[i];
    if (!job) continue;
    if (job->phase == Job::Phase::kDone) {
      s.answered.insert(job->key);
      b.results[i] = {};
      continue;
    }
    if (job->phase == Job::Phase::kQueued) {
      withdraw(s, job);
    } else if (!job->stuck) {
      s.markStuck(*job);
    }
    b.results[i] =
        fail(job->key + ": sin respuesta tras " + std::to_string(ms) + " ms", ErrorCode::kTimedOut);
  }
}

}  // namespace orvek::deadline
