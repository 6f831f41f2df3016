#include "txn/spill_writeback.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include <tbb/task_arena.h>

#include "common/pool_handoff.h"
#include "io/page_io.h"
#include "txn/pool_threads.h"

namespace orvanta {

struct SpillWriteback::State {
  // One slot, none kept for an outside thread: a pool thread runs the task.
  tbb::task_arena arena{1, 0};
  std::mutex lock;
  std::condition_variable idle;
  PageIo* io = nullptr;
  std::uint64_t from = 0;  // the merged range not yet started, [from, to)
  std::uint64_t to = 0;    // 0: none
  bool running = false;    // a task is queued or running

  void drain() noexcept {
    std::unique_lock hold(lock);
    while (to != 0) {
      const std::uint64_t begin = from;
      const std::uint64_t end = to;
      to = 0;
      PageIo* target = io;
      hold.unlock();
      target->start_writeback(begin, end - begin);
      hold.lock();
    }
    running = false;
    idle.notify_all();
  }
};

SpillWriteback::SpillWriteback() : state_(std::make_unique<State>()) {}

SpillWriteback::~SpillWriteback() {
  std::unique_lock hold(state_->lock);
  state_->idle.wait(hold, [this] { return !state_->running; });
}

void SpillWriteback::start(PageIo& io, std::uint64_t offset, std::uint64_t length) noexcept {
  if (length == 0) return;
  if (!pool_has_threads()) {
    io.start_writeback(offset, length);
    return;
  }
  State& s = *state_;
  {
    std::lock_guard hold(s.lock);
    if (s.to == 0) {
      s.from = offset;
      s.to = offset + length;
    } else {
      s.from = std::min(s.from, offset);
      s.to = std::max(s.to, offset + length);
    }
    s.io = &io;
    if (s.running) return;
    s.running = true;
  }
  try {
    // A hand-off through the pool's queue, stated to the thread checker.
    auto drain = [&s] { s.drain(); };
    s.arena.enqueue(PoolHanded<decltype(drain)>(std::move(drain)));
  } catch (const std::exception&) {
    // No task could be queued: start the range here.
    s.drain();
  }
}

}  // namespace orvanta
