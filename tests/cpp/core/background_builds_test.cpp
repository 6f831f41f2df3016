// BackgroundBuilds: one job per key at a time, the close that cancels and
// waits for every lease, and jobs past their lease left to finish.
#include <gtest/gtest.h>

#include <tbb/info.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <thread>

#include "core/background_builds.h"
#include "crypto/pool_exit_check.h"
#include "crypto/random.h"

namespace orvanta {
namespace {

using Lease = BackgroundBuilds::Lease;

TEST(BackgroundBuilds, one_job_per_key_until_it_ends) {
  BackgroundBuilds builds;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  ASSERT_TRUE(builds.start("a", [&, released](Lease&) {
    released.wait();
    ++ran;
  }));
  EXPECT_TRUE(builds.busy("a"));
  EXPECT_FALSE(builds.start("a", [&](Lease&) { ++ran; }));  // refused while the first runs
  EXPECT_TRUE(builds.start("b", [&](Lease&) { ++ran; }));   // another key runs beside it
  release.set_value();
  builds.wait_idle();
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(builds.busy("a"));
  EXPECT_TRUE(builds.start("a", [&](Lease&) { ++ran; }));
  builds.wait_idle();
  EXPECT_EQ(ran, 3);
}

// The close trips the token and returns once every lease is back; a job that
// gave its lease back may still be running then. Later starts are refused.
TEST(BackgroundBuilds, close_cancels_and_waits_for_leases_only) {
  BackgroundBuilds builds;
  std::atomic<bool> leased_saw_cancel{false};
  std::atomic<bool> leased_done{false};
  std::promise<void> started;
  ASSERT_TRUE(builds.start("holds", [&](Lease& lease) {
    started.set_value();
    while (!lease.cancel()->tripped()) std::this_thread::yield();
    leased_saw_cancel = true;
    leased_done = true;
  }));
  std::promise<void> finish;
  std::shared_future<void> finishing = finish.get_future().share();
  std::atomic<bool> past_lease_done{false};
  ASSERT_TRUE(builds.start("past", [&, finishing](Lease& lease) {
    lease.release();
    finishing.wait();
    past_lease_done = true;
  }));
  started.get_future().wait();
  builds.close();
  EXPECT_TRUE(leased_saw_cancel);
  EXPECT_TRUE(leased_done);
  EXPECT_FALSE(past_lease_done);
  EXPECT_FALSE(builds.start("late", [](Lease&) {}));
  finish.set_value();
  builds.wait_idle();
  EXPECT_TRUE(past_lease_done);
}

TEST(BackgroundBuilds, a_failing_job_frees_its_key) {
  BackgroundBuilds builds;
  ASSERT_TRUE(builds.start("a", [](Lease&) { throw std::runtime_error("boom"); }));
  builds.wait_idle();
  EXPECT_FALSE(builds.busy("a"));
}

// A process that exits after its jobs ended: the jobs' arena is ended at
// exit, so the pool's threads (holding the crypto state the jobs left on
// them) are joined before the crypto library's exit handler tears it down.
[[noreturn]] void exit_after_jobs_ended() {
  test::check_marked_threads_end_before_crypto_teardown();
  BackgroundBuilds builds;
  for (int i = 0; i < 8; ++i) {
    const bool started = builds.start(std::to_string(i), [](Lease&) {
      test::mark_thread_until_it_ends();
      std::array<std::uint8_t, 16> bytes{};
      fill_random(bytes);
    });
    if (!started) _exit(5);
  }
  builds.wait_idle();
  std::exit(0);
}

// A process that exits while a job (past its lease) still runs: the exit
// waits for nothing; the pool keeps its threads to the end.
[[noreturn]] void exit_while_a_job_runs() {
  BackgroundBuilds builds;
  std::atomic<bool> running{false};
  const bool started = builds.start("endless", [&running](Lease& lease) {
    std::array<std::uint8_t, 16> bytes{};
    fill_random(bytes);
    lease.release();
    running.store(true);
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  if (!started) _exit(5);
  while (!running.load()) std::this_thread::yield();
  std::exit(0);
}

TEST(BackgroundBuilds, exit_joins_the_pool_unless_a_job_runs) {
  if (tbb::info::default_concurrency() < 2) GTEST_SKIP() << "jobs run on threads of their own";
  // Fresh processes, so that the pool starts in each rather than being
  // copied by a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_after_jobs_ended(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit_while_a_job_runs(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvanta
