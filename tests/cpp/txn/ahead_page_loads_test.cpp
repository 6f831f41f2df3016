// Pages loaded ahead for a writer: a batch a pool thread has begun is handed
// over whole; one that no pool thread has started is withdrawn instead of
// waited for (the pool's threads may all be held by long jobs), and its
// loads never run afterwards, not even once a thread comes free.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "page/page.h"
#include "txn/ahead_page_loads.h"
#include "txn/held_pool.h"
#include "txn/pool_threads.h"

namespace orvanta::test {
namespace {

using namespace std::chrono_literals;

// Counts the calls of a batch's prepare and loads, and signals the first.
struct Calls {
  std::atomic<int> prepared{0};
  std::atomic<int> loaded{0};
  std::promise<void> began;

  AheadPageLoads::Prepare prepare() {
    return [this](std::span<const PageId>) {
      if (prepared.fetch_add(1) == 0) began.set_value();
    };
  }
  AheadPageLoads::Load load(std::chrono::milliseconds each = 0ms) {
    return [this, each](PageId) -> SharedPage {
      std::this_thread::sleep_for(each);
      loaded.fetch_add(1);
      return std::make_shared<Page>();
    };
  }
};

const std::vector<PageId> kIds{11, 12, 13, 14, 15, 16};

TEST(AheadPageLoads, ABatchUnderWayIsWaitedForAndHandedOverWhole) {
  if (!pool_has_threads()) GTEST_SKIP() << "no pool threads";
  AheadPageLoads loads;
  Calls calls;
  loads.start(kIds, calls.prepare(), calls.load(20ms));
  ASSERT_EQ(calls.began.get_future().wait_for(30s), std::future_status::ready);
  std::vector<PageId> ids;
  std::vector<SharedPage> pages;
  loads.take(ids, pages);
  EXPECT_EQ(ids, kIds);
  ASSERT_EQ(pages.size(), kIds.size());
  for (const SharedPage& page : pages) EXPECT_NE(page, nullptr);
  EXPECT_EQ(calls.loaded.load(), static_cast<int>(kIds.size()));
}

// Every way a writer ends a batch no pool thread could start: it returns at
// once, and the batch's loads never run, even after the pool comes free.
TEST(AheadPageLoads, ABatchNoPoolThreadStartedIsWithdrawnNotWaitedFor) {
  if (!pool_has_threads()) GTEST_SKIP() << "no pool threads";
  enum class End { Take, Drop, StartAnother, Destroy };
  for (const End end : {End::Take, End::Drop, End::StartAnother, End::Destroy}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto held = std::make_unique<HeldPool>();
    if (!held->all_held(30s)) GTEST_SKIP() << "the pool's threads did not all come";
    auto loads = std::make_unique<AheadPageLoads>();
    Calls withdrawn;
    Calls next;
    loads->start(kIds, withdrawn.prepare(), withdrawn.load());
    // Ended on a thread of its own, so that a wait for the held pool fails
    // the test instead of hanging it.
    std::vector<PageId> ids{99};
    std::vector<SharedPage> pages(1);
    auto ended = std::async(std::launch::async, [&] {
      switch (end) {
        case End::Take: loads->take(ids, pages); break;
        case End::Drop: loads->drop(); break;
        case End::StartAnother: loads->start(kIds, next.prepare(), next.load()); break;
        case End::Destroy: loads.reset(); break;
      }
    });
    const bool returned = ended.wait_for(5s) == std::future_status::ready;
    held.reset();  // the pool comes free (and a waiting writer with it)
    ended.get();
    EXPECT_TRUE(returned) << "the writer waited for a pool thread to come free";
    if (end == End::Take) {
      EXPECT_TRUE(ids.empty());
      EXPECT_TRUE(pages.empty());
    }
    // A batch queued after the withdrawn one: once it has begun, the pool has
    // reached the withdrawn one too.
    if (loads == nullptr) loads = std::make_unique<AheadPageLoads>();
    Calls after;
    if (end != End::StartAnother) loads->start(kIds, after.prepare(), after.load());
    Calls& last = end == End::StartAnother ? next : after;
    ASSERT_EQ(last.began.get_future().wait_for(30s), std::future_status::ready);
    loads->drop();
    EXPECT_EQ(withdrawn.prepared.load(), 0);
    EXPECT_EQ(withdrawn.loaded.load(), 0);
  }
}

}  // namespace
}  // namespace orvanta::test
