// BackgroundBuilds: one job per key at a time, the close that cancels and
// waits for every lease, and jobs past their lease left to finish.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/background_builds.h"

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

}  // namespace
}  // namespace orvanta
