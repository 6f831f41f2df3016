// Hand-offs of work to the TBB pool, stated to ThreadSanitizer.
//
// Layer: common. The pool's library is not instrumented, so the sanitizer
// sees neither ordering a hand-off gives: everything the handing thread did
// before it happens before each task, and everything each task did happens
// before the joining thread's next step. The task body is passed through
// hand(), which states the first once the body exists (its captures are read
// by the tasks too); each body holds a PoolTask for its length; the joining
// thread calls joined() after the join. Tasks of one
// hand-off are not ordered with each other by it, so a race between two of
// them is still reported. Without the sanitizer it all compiles to nothing.
#pragma once

#include <utility>

namespace orvanta {

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void pool_sync_acquire(void* tag) noexcept { __tsan_acquire(tag); }
inline void pool_sync_release(void* tag) noexcept { __tsan_release(tag); }
#else
inline void pool_sync_acquire(void*) noexcept {}
inline void pool_sync_release(void*) noexcept {}
#endif

class PoolHandoff {
 public:
  PoolHandoff() noexcept = default;
  PoolHandoff(const PoolHandoff&) = delete;
  PoolHandoff& operator=(const PoolHandoff&) = delete;

  // `body` as given, after stating that what was done so far happens
  // before the tasks that run it.
  template <class Body>
  const Body& hand(const Body& body) noexcept {
    handing();
    return body;
  }
  // The same for work handed over without hand().
  void handing() noexcept { pool_sync_release(&handed_); }
  // After the join: every task's work happens before what follows.
  void joined() noexcept { pool_sync_acquire(&done_); }
  void task_begins() noexcept { pool_sync_acquire(&handed_); }
  void task_ends() noexcept { pool_sync_release(&done_); }

 private:
  char handed_ = 0;  // only the two addresses are used
  char done_ = 0;
};

// A function enqueued on the pool on its own (no join follows): the pool
// moves it into its task object, which the handing thread builds and a pool
// thread runs and destroys. The move into its final place states the
// hand-off; the call begins after it; the teardown, ending with the first
// member, happens before a later object built in the same memory (the pool
// reuses its task memory between threads).
template <class F>
class PoolHanded {
 public:
  explicit PoolHanded(F f) : run_(std::move(f)) {}
  PoolHanded(PoolHanded&& other) : run_(std::move(other.run_)) { pool_sync_release(&sync_); }
  PoolHanded(const PoolHanded&) = delete;
  PoolHanded& operator=(const PoolHanded&) = delete;
  PoolHanded& operator=(PoolHanded&&) = delete;

  void operator()() const {
    pool_sync_acquire(const_cast<Sync*>(&sync_));
    run_();
  }

 private:
  struct Sync {  // first member: built before `run_`, destroyed after it
    Sync() noexcept { pool_sync_acquire(this); }
    ~Sync() { pool_sync_release(this); }
    Sync(const Sync&) = delete;
    Sync& operator=(const Sync&) = delete;
  };
  Sync sync_;
  F run_;
};

// Held by a task body for its length (see PoolHandoff).
class PoolTask {
 public:
  explicit PoolTask(PoolHandoff& handoff) noexcept : handoff_(handoff) { handoff_.task_begins(); }
  ~PoolTask() { handoff_.task_ends(); }
  PoolTask(const PoolTask&) = delete;
  PoolTask& operator=(const PoolTask&) = delete;

 private:
  PoolHandoff& handoff_;
};

}  // namespace orvanta
