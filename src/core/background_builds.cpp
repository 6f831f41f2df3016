#include "core/background_builds.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "common/engine_work.h"
#include "common/never_destroyed.h"
#include "common/pool_handoff.h"
#include "common/process_id.h"
#include "crypto/pool_exit.h"
#include "txn/pool_threads.h"

namespace orvanta {

struct BackgroundBuilds::State {
  std::mutex lock;
  std::condition_variable changed;
  std::unordered_set<std::string> busy;  // keys of queued or running jobs
  // Jobs no thread has taken yet, by key: each holds a lease until a thread
  // takes it out, or the close drops it.
  std::unordered_map<std::string, Job> queued;
  std::size_t leases = 0;
  bool closed = false;
  CancelTokenRef cancel = std::make_shared<CancelToken>();
  // A process forked from the owner has none of the threads running the
  // jobs its copied counts speak of: it never waits for them.
  std::int64_t owner = current_process_id();
};

namespace {

// The arena the jobs run in: every pool thread but none kept for an outside
// thread. Made on the first start; never destroyed, since a job past its
// lease may still run while the process exits. An arena left alive keeps the
// pool from being joined at exit (crypto/pool_exit.h), so an exit handler
// ends it when no job is queued or running; with one, the pool keeps its
// threads to the end of the process.
std::mutex build_arena_lock;
tbb::task_arena* build_arena = nullptr;  // under the lock
std::size_t build_arena_jobs = 0;        // queued or running, under the lock
std::int64_t build_arena_owner = 0;      // the process that made the arena

void end_idle_build_arena() noexcept {
  // A forked child has none of the arena's threads, and may have copied the
  // lock held.
  if (current_process_id() != build_arena_owner) return;
  std::lock_guard hold(build_arena_lock);
  if (build_arena_jobs == 0) build_arena->terminate();
}

// Called when a job's work is done, before its key is free: what the task
// still does after it (freeing the key, waking waiters) is short, so the join
// may wait for it.
void end_build_arena_job() noexcept {
  std::lock_guard hold(build_arena_lock);
  --build_arena_jobs;
}

template <class Run>
void enqueue_build(Run run) {
  std::lock_guard hold(build_arena_lock);
  if (build_arena == nullptr) {
    // Registered first, the pool's join runs after the arena's end.
    join_pool_threads_at_exit();
    build_arena = new tbb::task_arena(std::max(tbb::info::default_concurrency() - 1, 1), 0);
    build_arena_owner = current_process_id();
    std::atexit(end_idle_build_arena);
  }
  // The hand-off through the pool's queue is stated to the thread checker.
  build_arena->enqueue(PoolHanded<Run>(std::move(run)));
  ++build_arena_jobs;
}

}  // namespace

BackgroundBuilds::Lease::Lease(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

BackgroundBuilds::Lease::~Lease() { release(); }

const CancelTokenRef& BackgroundBuilds::Lease::cancel() const noexcept {
  static const NeverDestroyed<CancelTokenRef> none;
  return state_ != nullptr ? state_->cancel : *none;
}

void BackgroundBuilds::Lease::release() noexcept {
  if (state_ == nullptr) return;
  {
    std::lock_guard hold(state_->lock);
    --state_->leases;
  }
  state_->changed.notify_all();
  state_.reset();
}

BackgroundBuilds::BackgroundBuilds() : state_(std::make_shared<State>()) {}

BackgroundBuilds::~BackgroundBuilds() { close(); }

bool BackgroundBuilds::start(const std::string& key, Job job) {
  {
    std::lock_guard hold(state_->lock);
    if (state_->closed || !state_->busy.insert(key).second) return false;
    state_->queued.emplace(key, std::move(job));
    ++state_->leases;
  }
  const bool pooled = pool_has_threads();
  auto run = [state = state_, key, pooled] {
    Job job;
    {
      std::lock_guard hold(state->lock);
      if (auto it = state->queued.find(key); it != state->queued.end()) {
        job = std::move(it->second);
        state->queued.erase(it);
      }
    }
    // Null when the close dropped the job before this thread took it.
    if (job) {
      Lease lease(state);
      try {
        const EngineWorkScope busy;
        job(lease);
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // A failed build leaves the index missing; a later call starts another.
      }
      // What the job captured goes before its key is free.
      job = nullptr;
    }
    if (pooled) end_build_arena_job();
    {
      std::lock_guard hold(state->lock);
      state->busy.erase(key);
    }
    state->changed.notify_all();
  };
  try {
    if (pooled) {
      enqueue_build(run);
    } else {
      // No pool thread would take the job: a thread of its own does, so
      // that the caller (which may hold locks the job takes) never runs it.
      std::thread(run).detach();
    }
  } catch (const std::exception&) {
    Job dropped;
    std::lock_guard hold(state_->lock);
    if (auto it = state_->queued.find(key); it != state_->queued.end()) {
      dropped = std::move(it->second);
      state_->queued.erase(it);
    }
    state_->busy.erase(key);
    --state_->leases;
    state_->changed.notify_all();
    return false;
  }
  return true;
}

bool BackgroundBuilds::busy(const std::string& key) const {
  std::lock_guard hold(state_->lock);
  return state_->busy.contains(key);
}

void BackgroundBuilds::close() noexcept {
  std::unique_lock hold(state_->lock);
  state_->closed = true;
  state_->cancel->trip();
  if (current_process_id() != state_->owner) return;
  // A queued job may wait long for a thread (the pool may be busy with
  // other engines' work): it is dropped rather than waited for, and what it
  // captured goes here, while the engine is still open.
  std::unordered_map<std::string, Job> dropped = std::move(state_->queued);
  state_->queued.clear();
  state_->leases -= dropped.size();
  hold.unlock();
  dropped.clear();
  hold.lock();
  state_->changed.wait(hold, [this] { return state_->leases == 0; });
}

void BackgroundBuilds::wait(const std::string& key, const CancelTokenRef& token) const {
  // The token has no way to wake the wait: it is polled.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  std::unique_lock hold(state_->lock);
  while (state_->busy.contains(key) && !state_->closed && !cancel_requested(token) &&
         current_process_id() == state_->owner) {
    state_->changed.wait_for(hold, kPoll);
  }
}

void BackgroundBuilds::wait_idle() const {
  std::unique_lock hold(state_->lock);
  state_->changed.wait(hold, [this] { return state_->busy.empty(); });
}

}  // namespace orvanta
