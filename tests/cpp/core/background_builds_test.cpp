// BackgroundBuilds: one job per key at a time, the close that cancels and
// waits for every running job's lease, jobs past their lease left to finish,
// and queued jobs the close drops.
#include <gtest/gtest.h>

#include <tbb/info.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <memory>
#include <string>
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

// wait returns once the key's job ended, at once for a key with no job, and
// when the caller's token trips while the job still runs.
TEST(BackgroundBuilds, wait_ends_with_the_job_or_the_token) {
  BackgroundBuilds builds;
  const CancelTokenRef token = std::make_shared<CancelToken>();
  builds.wait("idle", token);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> done{false};
  ASSERT_TRUE(builds.start("a", [&, released](Lease&) {
    released.wait();
    done = true;
  }));
  auto waited = std::async(std::launch::async, [&] {
    builds.wait("a", token);
    return done.load();
  });
  release.set_value();
  EXPECT_TRUE(waited.get());
  std::promise<void> second;
  ASSERT_TRUE(builds.start("b", [held = second.get_future().share()](Lease&) { held.wait(); }));
  token->trip();
  builds.wait("b", token);  // returns though "b" still runs
  EXPECT_TRUE(builds.busy("b"));
  second.set_value();
  builds.wait_idle();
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
  std::promise<void> released;
  ASSERT_TRUE(builds.start("past", [&, finishing](Lease& lease) {
    lease.release();
    released.set_value();
    finishing.wait();
    past_lease_done = true;
  }));
  started.get_future().wait();
  released.get_future().wait();
  builds.close();
  EXPECT_TRUE(leased_saw_cancel);
  EXPECT_TRUE(leased_done);
  EXPECT_FALSE(past_lease_done);
  EXPECT_FALSE(builds.start("late", [](Lease&) {}));
  finish.set_value();
  builds.wait_idle();
  EXPECT_TRUE(past_lease_done);
}

// Every pool thread taken by one engine's jobs past their lease (as a closed
// engine's index construction took them): another engine's close neither
// waits for the job it queued behind them nor lets it run later, and what
// the job captured is gone when the close returns.
TEST(BackgroundBuilds, close_drops_a_job_queued_behind_other_work) {
  if (tbb::info::default_concurrency() < 2) GTEST_SKIP() << "jobs run on threads of their own";
  const int slots = tbb::info::default_concurrency() - 1;  // the jobs' arena
  BackgroundBuilds other;
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  std::atomic<int> holding{0};
  for (int i = 0; i < slots; ++i) {
    ASSERT_TRUE(other.start(std::to_string(i), [&holding, unblocked](Lease& lease) {
      lease.release();
      ++holding;
      unblocked.wait();
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (holding < slots && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(holding, slots);

  BackgroundBuilds closing;
  std::atomic<bool> ran{false};
  auto captured = std::make_shared<int>(0);
  const std::weak_ptr<int> capture_alive = captured;
  ASSERT_TRUE(closing.start("queued", [&ran, captured](Lease&) { ran = true; }));
  captured.reset();
  auto closed = std::async(std::launch::async, [&closing] { closing.close(); });
  // A bound on a hang, not a speed: the close waits for nothing here.
  const bool returned = closed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool dropped = capture_alive.expired();
  unblock.set_value();
  closed.wait();
  other.wait_idle();
  closing.wait_idle();
  EXPECT_TRUE(returned) << "the close waited for a job no thread had taken";
  EXPECT_TRUE(dropped) << "the dropped job's captures outlived the close";
  EXPECT_FALSE(ran);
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
