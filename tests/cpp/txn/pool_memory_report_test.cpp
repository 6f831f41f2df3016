// The checkers still see faults in memory the pool hands out, and in frames a
// hand-off to the pool outlives: the sanitizer run has the pool take its
// blocks from malloc (scripts/pool_memory.cpp) and keeps returned frames
// apart (detect_stack_use_after_return). Run under `scripts/sanitize.sh`;
// without the checker a case is skipped.
#include <gtest/gtest.h>
#include <tbb/cache_aligned_allocator.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/pool_handoff.h"
#include "txn/checker_report_child.h"

namespace orvanta {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
using test::CheckerReportsOnStderr;
using test::wait_relaxed;

// Where a task's copy of its capture lay, as the task published it.
std::atomic<volatile int*> published_capture{nullptr};

volatile int* wait_for_capture() {
  volatile int* capture = nullptr;
  while ((capture = published_capture.load(std::memory_order_relaxed)) == nullptr) std::this_thread::yield();
  return capture;
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// A task's copy of its capture, written after the join freed the task.
void write_into_a_joined_tasks_capture() {
  {
    tbb::task_group group;
    const int value = 0;
    group.run([value] { published_capture.store(const_cast<volatile int*>(&value), std::memory_order_relaxed); });
    group.wait();
  }
  *wait_for_capture() = 1;
  std::_Exit(0);
}

// A thread's value of a thread-specific variable, written after the
// variable ended.
void write_into_an_ended_thread_specific_value() {
  volatile int* value = nullptr;
  {
    tbb::enumerable_thread_specific<int> values;
    value = &values.local();
  }
  *value = 1;
  std::_Exit(0);
}

// A hand-off capturing the handing frame by reference, run by a pool thread
// after the function that handed it returned.
__attribute__((noinline)) void hand_off_the_own_frame(tbb::task_arena& arena, const std::atomic<bool>& returned,
                                                       std::atomic<int>& seen) {
  int local = 7;
  arena.enqueue([&] {
    wait_relaxed(returned);
    seen.store(local, std::memory_order_relaxed);
  });
}

void read_a_returned_frame_from_the_pool() {
  tbb::task_arena arena{1, 0};  // no slot kept for this thread: a pool thread runs the task
  std::atomic<bool> returned{false};
  std::atomic<int> seen{0};
  hand_off_the_own_frame(arena, returned, seen);
  returned.store(true, std::memory_order_relaxed);
  while (seen.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
  std::_Exit(0);
}
#endif

#if defined(__SANITIZE_THREAD__)
// A plain thread writes, through a dangling pointer, into the copy of its
// capture that a finished pool task held: the pool thread's free of the
// task and the write are not ordered.
void plain_thread_writes_a_finished_tasks_capture() {
  tbb::task_arena arena{1, 0};  // one pool thread: it runs the tasks in turn
  const int value = 0;
  auto publish = [value] { published_capture.store(const_cast<volatile int*>(&value), std::memory_order_relaxed); };
  arena.enqueue(PoolHanded<decltype(publish)>(std::move(publish)));
  volatile int* const dangling = wait_for_capture();
  std::thread plain([dangling] { *dangling = 1; });
  plain.join();
  // The pool thread is done with the first task, its free included, when it
  // runs the second.
  std::atomic<bool> later_ran{false};
  auto later = [&later_ran] { later_ran.store(true, std::memory_order_relaxed); };
  arena.enqueue(PoolHanded<decltype(later)>(std::move(later)));
  wait_relaxed(later_ran);
  std::_Exit(0);
}

// A pool task writes into a block of the pool's scalable allocator, and this
// thread gives the block back with nothing ordering the free after the
// write.
void pool_task_writes_before_an_unordered_free() {
  tbb::cache_aligned_allocator<int> allocator;
  int* const block = allocator.allocate(16);
  std::atomic<bool> task_wrote{false};
  tbb::task_arena arena{1, 0};  // no slot kept for this thread: a pool thread runs the task
  auto write = [block, &task_wrote] {
    *static_cast<volatile int*>(block) = 1;
    task_wrote.store(true, std::memory_order_relaxed);
  };
  arena.enqueue(PoolHanded<decltype(write)>(std::move(write)));
  wait_relaxed(task_wrote);
  allocator.deallocate(block, 16);
  std::_Exit(0);
}
#endif

TEST(PoolMemoryReport, AUseOfMemoryThePoolFreedIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  const CheckerReportsOnStderr child("ASAN_OPTIONS", "abort_on_error=0");
  // A task object and its capture come from the pool's small-object pool, a
  // thread-specific value from its scalable allocator.
  EXPECT_EXIT(write_into_a_joined_tasks_capture(), ::testing::ExitedWithCode(66),
              "AddressSanitizer: heap-use-after-free");
  EXPECT_EXIT(write_into_an_ended_thread_specific_value(), ::testing::ExitedWithCode(66),
              "AddressSanitizer: heap-use-after-free");
#elif defined(__SANITIZE_THREAD__)
  const CheckerReportsOnStderr child("TSAN_OPTIONS", "halt_on_error=1");
  // Reported at the write (after the free) or at the free (after the write).
  EXPECT_EXIT(plain_thread_writes_a_finished_tasks_capture(), ::testing::ExitedWithCode(66),
              "ThreadSanitizer: (heap-use-after-free|data race)");
  EXPECT_EXIT(pool_task_writes_before_an_unordered_free(), ::testing::ExitedWithCode(66),
              "ThreadSanitizer: (heap-use-after-free|data race)");
#else
  GTEST_SKIP() << "needs a checker (scripts/sanitize.sh)";
#endif
}

TEST(PoolMemoryReport, AFrameReadAfterItsFunctionReturnedIsReported) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the address checker (scripts/sanitize.sh address)";
#else
  const CheckerReportsOnStderr child("ASAN_OPTIONS", "abort_on_error=0");
  EXPECT_EXIT(read_a_returned_frame_from_the_pool(), ::testing::ExitedWithCode(66),
              "AddressSanitizer: stack-use-after-return");
#endif
}

}  // namespace
}  // namespace orvanta
