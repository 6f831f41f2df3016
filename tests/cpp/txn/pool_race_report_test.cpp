// The thread checker still reports a race of our code with the pool: the
// hand-off statements (common/pool_handoff.h) and the suppressions of the
// pool's own bookkeeping (scripts/tsan.supp) must leave these visible. Run
// under `scripts/sanitize.sh thread`; without the thread checker there is
// nothing to see.
#include <gtest/gtest.h>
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

// Another thread writes a function's capture while the pool copies the
// function into its task object: the copy is the pool's own code reading an
// object of ours.
struct Function {
  volatile int value = 0;
  void operator()() const {}
};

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
#endif
}

}  // namespace
}  // namespace orvanta
