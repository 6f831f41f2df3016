// HeldPool: every pool thread held in a job of its own until released, as
// long jobs elsewhere in the process (index builds, another connection's
// work) may hold them, so that a test can show what waits for a pool thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "common/pool_handoff.h"

namespace orvanta::test {

// Released (and its jobs ended) at the latest when destroyed.
class HeldPool {
 public:
  HeldPool() : threads_(std::max(tbb::info::default_concurrency() - 1, 1)), arena_(threads_, 0) {
    for (int i = 0; i < threads_; ++i) {
      auto hold_one = [this] {
        std::unique_lock hold(lock_);
        ++held_;
        changed_.notify_all();
        changed_.wait(hold, [this] { return released_; });
        --held_;
        changed_.notify_all();
      };
      arena_.enqueue(PoolHanded<decltype(hold_one)>(std::move(hold_one)));
    }
  }
  ~HeldPool() {
    release();
    std::unique_lock hold(lock_);
    changed_.wait(hold, [this] { return held_ == 0; });
  }

  // Whether every pool thread came to its job within `limit`.
  bool all_held(std::chrono::seconds limit) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, limit, [this] { return held_ == threads_; });
  }
  void release() {
    std::lock_guard hold(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const int threads_;
  std::mutex lock_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
  tbb::task_arena arena_;
};

}  // namespace orvanta::test
