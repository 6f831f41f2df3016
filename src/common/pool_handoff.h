// Hand-offs of work to the TBB pool, stated to ThreadSanitizer.
//
// Layer: common. The pool's library is not instrumented, so the sanitizer
// sees neither ordering a hand-off gives: everything the handing thread did
// before it happens before each task, and everything each task did happens
// before the joining thread's next step. The task body is passed through
// hand(), which states the first for the body and its copies, and the joining
// thread calls joined() after the join. Tasks of one
// hand-off are not ordered with each other by it, so a race between two of
// them is still reported. Without the sanitizer it all compiles to nothing.
// The sanitizer run has the pool take every block from malloc and states
// its hand-over of a task object as new memory (scripts/pool_memory.cpp), so
// the objects here state only their own hand-offs. A body copy that the
// joining thread frees (a pipeline's stages) must end after joined(): the
// free is a write that the pool's own ordering does not show the sanitizer.
#pragma once

#include <type_traits>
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

class PoolHandoff;

// A task body as handed to the pool (see PoolHandoff::hand). The pool calls
// it where it is, or copies it first (each split of a loop's range copies
// the body on the splitting thread); every object states its own making, so
// that whoever copies or calls it sees what was written before.
template <class Body>
class PoolHandedBody {
 public:
  PoolHandedBody(const Body& body, PoolHandoff& handoff) : body_(body), handoff_(&handoff) {
    pool_sync_release(this);
  }
  PoolHandedBody(const PoolHandedBody& other)
      : body_((pool_sync_acquire(const_cast<PoolHandedBody*>(&other)), other.body_)),
        handoff_(other.handoff_) {
    pool_sync_release(this);
  }
  PoolHandedBody& operator=(const PoolHandedBody&) = delete;

  // The body's result, if any, is returned (a pipeline stage's item).
  template <class... Args>
  decltype(auto) operator()(Args&&... args) const;

 private:
  Body body_;
  PoolHandoff* handoff_;
};

class PoolHandoff {
 public:
  PoolHandoff() noexcept = default;
  PoolHandoff(const PoolHandoff&) = delete;
  PoolHandoff& operator=(const PoolHandoff&) = delete;

  // `body` wrapped so that what was done before the call happens before
  // each run of it, and each run before joined().
  template <class Body>
  PoolHandedBody<Body> hand(const Body& body) {
    return PoolHandedBody<Body>(body, *this);
  }
  // After the join: every task's work happens before what follows.
  void joined() noexcept { pool_sync_acquire(&done_); }
  // For work handed over without hand(): the handing thread calls handing()
  // right before it, each task holds a PoolTask for its length.
  void handing() noexcept { pool_sync_release(&handed_); }
  void task_begins() noexcept { pool_sync_acquire(&handed_); }
  void task_ends() noexcept { pool_sync_release(&done_); }

 private:
  char handed_ = 0;  // only the two addresses are used
  char done_ = 0;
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

template <class Body>
template <class... Args>
decltype(auto) PoolHandedBody<Body>::operator()(Args&&... args) const {
  pool_sync_acquire(const_cast<PoolHandedBody*>(this));
  // Ends after the result is made, which the pool takes on from here.
  const PoolTask task(*handoff_);
  return body_(std::forward<Args>(args)...);
}

// A function enqueued on the pool on its own (no join follows): the pool
// moves it into its task object, which the handing thread builds and a pool
// thread runs and destroys. The move into its final place states the
// hand-off; the call begins after it.
template <class F>
class PoolHanded {
 public:
  explicit PoolHanded(F f) : run_(std::move(f)) {}
  PoolHanded(PoolHanded&& other) : run_(std::move(other.run_)) {
    pool_sync_release(this);
  }
  PoolHanded(const PoolHanded&) = delete;
  PoolHanded& operator=(const PoolHanded&) = delete;
  PoolHanded& operator=(PoolHanded&&) = delete;

  void operator()() const {
    pool_sync_acquire(const_cast<PoolHanded*>(this));
    run_();
  }

 private:
  F run_;
};

// The runs of a serial stage of a pipeline follow each other, on whichever
// threads take them: each run holds a PoolInOrder::Run for its length, so
// that it sees what the runs before it did. A parallel stage holds none.
class PoolInOrder {
 public:
  class Run {
   public:
    explicit Run(PoolInOrder& stage) noexcept : stage_(stage) { pool_sync_acquire(&stage_.last_); }
    ~Run() { pool_sync_release(&stage_.last_); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    PoolInOrder& stage_;
  };

 private:
  char last_ = 0;  // only the address is used
};

// An item one stage of a pipeline hands to the next, which may run on
// another thread: the pool moves it into storage of its own on the making
// thread and out of it on the taking one. Every object states its own
// making, and a move out of one first sees it made.
template <class T>
class PoolHandedItem {
 public:
  explicit PoolHandedItem(T value) : value_(std::move(value)) { pool_sync_release(this); }
  PoolHandedItem(PoolHandedItem&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : value_((pool_sync_acquire(&other), std::move(other.value_))) {
    pool_sync_release(this);
  }
  PoolHandedItem(const PoolHandedItem&) = delete;
  PoolHandedItem& operator=(const PoolHandedItem&) = delete;
  PoolHandedItem& operator=(PoolHandedItem&&) = delete;

  T take() && {
    pool_sync_acquire(this);
    return std::move(value_);
  }

 private:
  T value_;
};

}  // namespace orvanta
