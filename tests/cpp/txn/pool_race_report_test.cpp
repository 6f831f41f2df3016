// The thread checker still reports a race of our code with the pool: the
// hand-off statements (common/pool_handoff.h) and the suppressions of the
// pool's own bookkeeping (scripts/tsan.supp) must leave these visible. Run
// under `scripts/sanitize.sh thread`; without the thread checker there is
// nothing to see.
#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/pool_handoff.h"
#include "txn/checker_report_child.h"

namespace orvanta {
namespace {

#if defined(__SANITIZE_THREAD__)
using test::wait_relaxed;

volatile int shared_value = 0;  // volatile: the writes are kept, though nothing reads them

// A task on a pool thread writes what another thread wrote, with nothing
// ordering the two.
void pool_task_races_another_thread() {
  std::atomic<bool> outside_wrote{false};
  std::atomic<bool> task_wrote{false};
  // The other thread lives until the task wrote: the checker may give a
  // finished thread's place to a new one, which then seems to follow it.
  std::thread outside([&] {
    shared_value = 1;
    outside_wrote.store(true, std::memory_order_relaxed);
    wait_relaxed(task_wrote);
  });
  wait_relaxed(outside_wrote);
  // No slot kept for this thread: a pool thread runs the task.
  tbb::task_arena arena{1, 0};
  auto task = [&] {
    shared_value = 2;
    task_wrote.store(true, std::memory_order_relaxed);
  };
  arena.enqueue(PoolHanded<decltype(task)>(std::move(task)));
  wait_relaxed(task_wrote);
  outside.join();
  std::_Exit(0);
}

// Two tasks of one split loop write the same value of ours: the loop's tree
// nodes and tasks, stated as new where they are handed over, order nothing
// between the tasks. The first chunk waits until a chunk runs on another
// thread.
void split_loop_tasks_race() {
  static std::atomic<std::thread::id> first{};
  std::atomic<bool> other_ran{false};
  PoolHandoff handoff;
  tbb::parallel_for(tbb::blocked_range<int>(0, 64, 1), handoff.hand([&](const tbb::blocked_range<int>& r) {
    shared_value = r.begin();
    std::thread::id none{};
    if (first.compare_exchange_strong(none, std::this_thread::get_id(), std::memory_order_relaxed)) {
      wait_relaxed(other_ran);
    } else if (first.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      other_ran.store(true, std::memory_order_relaxed);
    }
  }), tbb::simple_partitioner());
  std::_Exit(0);
}

// Another thread writes a function's capture while the pool copies the
// function into its task object: the copy is the pool's own code reading an
// object of ours.
struct Function {
  volatile int value = 0;
  void operator()() const {}
};

// An object of ours built on the joining thread, in a loop's frame, while a
// pool task still writes where it lies: the join orders the task's earlier
// work before what follows it, not a write the task makes while the joining
// thread goes on.
struct Built {
  explicit Built(volatile int* at) { *at = 3; }
};

void joining_thread_builds_where_a_task_writes() {
  static volatile int cell = 0;
  std::atomic<bool> built{false};
  std::atomic<bool> task_wrote{false};
  tbb::task_group group;
  group.run([&] {
    wait_relaxed(built);
    cell = 4;
    task_wrote.store(true, std::memory_order_relaxed);
  });
  const Built object(&cell);
  built.store(true, std::memory_order_relaxed);
  wait_relaxed(task_wrote);
  group.wait();
  std::_Exit(0);
}

// Loops and task groups joined, each followed by objects of ours built in
// the frame where the loop's root and wait context lay: the pool's last
// writes there (its folding of the loop's tree, the count of the join) are
// ordered before them by the join, so nothing is reported.
// Bodies go through a hand-off, as the engine's do: what the joining thread
// did before happens before each task.
__attribute__((noinline)) void fill_in_a_loop(int* values, int n) {
  PoolHandoff handoff;
  tbb::parallel_for(tbb::blocked_range<int>(0, n), handoff.hand([values](const tbb::blocked_range<int>& r) {
    for (int i = r.begin(); i != r.end(); ++i) values[i] = i;
  }));
}

__attribute__((noinline)) void fill_in_a_group(int* values, int n) {
  PoolHandoff handoff;
  tbb::task_group group;
  for (int i = 0; i < n; ++i) group.run(handoff.hand([values, i] { values[i] = i; }));
  group.wait();
}

__attribute__((noinline)) int build_where_the_join_lay() {
  volatile int frame[64];
  for (int i = 0; i < 64; ++i) frame[i] = i;
  return frame[63];
}

void join_then_reuse_its_frame() {
  constexpr int kValues = 4096;
  static int values[kValues];
  for (int round = 0; round < 200; ++round) {
    fill_in_a_loop(values, kValues);
    (void)build_where_the_join_lay();
    fill_in_a_group(values, 64);
    (void)build_where_the_join_lay();
  }
  std::_Exit(0);
}

void pool_copy_races_a_write_of_the_function() {
  static Function function;  // static: as a local, the -Og test build let this race go unreported
  std::atomic<bool> outside_wrote{false};
  std::atomic<bool> copied{false};
  std::thread outside([&] {
    function.value = 1;
    outside_wrote.store(true, std::memory_order_relaxed);
    wait_relaxed(copied);
  });
  wait_relaxed(outside_wrote);
  tbb::task_group group;
  group.run(function);
  copied.store(true, std::memory_order_relaxed);
  group.wait();
  outside.join();
  std::_Exit(0);
}
#endif

TEST(PoolRaceReport, ARaceOfOurCodeWithThePoolIsReported) {
#if !defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs the thread checker (scripts/sanitize.sh thread)";
#else
  const test::CheckerReportsOnStderr child("TSAN_OPTIONS", "halt_on_error=1");
  EXPECT_EXIT(pool_task_races_another_thread(), ::testing::ExitedWithCode(66), "ThreadSanitizer: data race");
  EXPECT_EXIT(pool_copy_races_a_write_of_the_function(), ::testing::ExitedWithCode(66),
              "ThreadSanitizer: data race");
  EXPECT_EXIT(joining_thread_builds_where_a_task_writes(), ::testing::ExitedWithCode(66),
              "ThreadSanitizer: data race");
  EXPECT_EXIT(split_loop_tasks_race(), ::testing::ExitedWithCode(66), "ThreadSanitizer: data race");
#endif
}

TEST(PoolRaceReport, AJoinOrdersThePoolsLastWritesBeforeTheJoiningThreadGoesOn) {
#if !defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs the thread checker (scripts/sanitize.sh thread)";
#else
  const test::CheckerReportsOnStderr child("TSAN_OPTIONS", "halt_on_error=1");
  EXPECT_EXIT(join_then_reuse_its_frame(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace orvanta
