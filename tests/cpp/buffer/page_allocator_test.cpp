/*
 * Pins the order in which free page ids are handed out, and what failures and savepoints leave
 * behind. The first tests drive a FreeChunkList alone through the static functions of
 * PageAllocator; the later ones drive whole allocators, which use ready ids before raising the
 * high-water mark. Page 0 gets special treatment: allocate hands it out, while allocate_chain
 * passes over it and keeps it pending. Popping consumes a list, so totals and peeks are checked
 * before it is drained.
 */
#include "buffer/page_allocator.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <vector>

namespace orvanta {
namespace {

// The loop ends on an empty optional, not on a zero id, so page 0 would be drained like any other
// page.
std::vector<PageId> drain(FreeChunkList& list) {
  std::vector<PageId> out;
  while (std::optional<PageId> id = PageAllocator::pop_ready(list)) out.push_back(*id);
  return out;
}

struct PushCase {
  const char* name;
  std::vector<std::vector<PageId>> pushes;  // pushed in this order
  std::vector<PageId> expected_pops;
};

TEST(FreeChunkList, HandsOutLastPushedChunkFirstInItsOwnOrder) {
  // Chunks come out in reverse order of pushing, but the ids inside a chunk keep theirs: {1, 2}
  // then {8, 9} gives 8, 9, 1, 2.
  const std::vector<PushCase> cases = {
      {"one chunk", {{5, 6, 7}}, {5, 6, 7}},
      {"later chunk first", {{1, 2}, {8, 9}}, {8, 9, 1, 2}},
      {"empty push changes nothing", {{3}, {}, {4}}, {4, 3}},
      {"single pages", {{1}, {2}, {3}}, {3, 2, 1}},
      {"nothing pushed", {}, {}},
  };
  for (const PushCase& c : cases) {
    SCOPED_TRACE(c.name);
    FreeChunkList list;
    std::uint64_t pushed = 0;
    for (const auto& ids : c.pushes) {
      PageAllocator::push_ids(list, ids);
      pushed += ids.size();
    }
    EXPECT_EQ(list.total(), pushed);
    EXPECT_EQ(drain(list), c.expected_pops);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(PageAllocator::pop_ready(list), std::nullopt);
    EXPECT_EQ(PageAllocator::peek_ready(list), std::nullopt);
  }
}

TEST(FreeChunkList, PushFreeChunkAndPushFreePageKeepOrder) {
  FreeChunkList list = PageAllocator::push_free_chunk(std::vector<PageId>{10, 11, 12});
  EXPECT_EQ(list.total(), 3u);
  // A single page goes in front like a chunk of one, so 99 comes out before 10.
  PageAllocator::push_free_page(list, 99);
  EXPECT_EQ(drain(list), (std::vector<PageId>{99, 10, 11, 12}));
  EXPECT_TRUE(PageAllocator::push_free_chunk({}).empty());
}

TEST(FreeChunkList, PeekLooksIntoTheRestWithoutTaking) {
  FreeChunkList list;
  PageAllocator::push_ids(list, std::vector<PageId>{1, 2});
  PageAllocator::push_ids(list, std::vector<PageId>{8});
  ASSERT_EQ(PageAllocator::pop_ready(list), 8u);  // current chunk used up
  // With 8 taken, the next id sits in the older chunk. The repeated peek and the total of 2 show
  // that looking there consumes nothing.
  EXPECT_EQ(PageAllocator::peek_ready(list), 1u);
  EXPECT_EQ(PageAllocator::peek_ready(list), 1u);
  EXPECT_EQ(list.total(), 2u);
  EXPECT_EQ(drain(list), (std::vector<PageId>{1, 2}));
}

TEST(FreeChunkList, CopiesAreIndependentAndShareChunks) {
  FreeChunkList list;
  PageAllocator::push_ids(list, std::vector<PageId>{20, 21, 22, 23, 24});
  PageAllocator::push_ids(list, std::vector<PageId>{10, 11, 12, 13, 14});
  FreeChunkList copy = list;
  std::vector<PageId> first;
  // Takes 10 to 14, then 20 to 24. The copy must still yield all ten, so popping may not alter
  // chunks that both lists use.
  for (int i = 0; i < 10; ++i) first.push_back(*PageAllocator::pop_ready(list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(drain(copy), first);

  // A copy taken mid-way resumes where it was taken, whatever the original does.
  FreeChunkList again = FreeChunkList::from_ids(first);
  // The savepoint is taken with 10 gone and must resume at 11; neither the later push of 7 nor the
  // drain may show in it.
  PageAllocator::pop_ready(again);
  FreeChunkList savepoint = again;
  PageAllocator::push_free_page(again, 7);
  drain(again);
  EXPECT_EQ(drain(savepoint), std::vector<PageId>(first.begin() + 1, first.end()));
}

// Runs `fn` on a thread with a 256 KiB stack, where a release that recursed
// once per node would overflow.
void run_on_small_stack(void (*fn)(void*), void* arg) {
  // Lives on the caller's stack, which is sound because pthread_join returns only after the thread
  // has finished with it.
  struct Call {
    void (*fn)(void*);
    void* arg;
  } call{fn, arg};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto trampoline = [](void* p) -> void* {
    auto* c = static_cast<Call*>(p);
    c->fn(c->arg);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &call), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(FreeChunkList, ReleasingAVeryLongListDoesNotRecurse) {
  FreeChunkList list;
  // One push per id builds the longest possible list for these ids; they run from 1 to 100000, so
  // page 0 stays out of it.
  for (PageId id = 0; id < 100000; ++id) PageAllocator::push_free_page(list, id + 1);
  FreeChunkList shared = list;  // a second holder of the same nodes
  EXPECT_EQ(PageAllocator::pop_ready(shared), 100000u);
  // Only drops one holder: the nodes still reachable from shared survive, which leaves the long
  // release to the small-stack thread.
  list = FreeChunkList();
  run_on_small_stack([](void* p) { *static_cast<FreeChunkList*>(p) = FreeChunkList(); }, &shared);
  EXPECT_TRUE(shared.empty());
}

TEST(PageAllocator, TakesReadyIdsBeforeTheHighWaterMark) {
  PageAllocator alloc;
  alloc.high_water_mark = 10;
  alloc.ready = PageAllocator::push_free_chunk(std::vector<PageId>{4, 6});
  // Starts with an entry to show that allocate appends to the caller's record instead of replacing
  // it.
  std::vector<PageId> allocated{1};
  EXPECT_EQ(alloc.allocate(allocated), 4u);
  EXPECT_EQ(alloc.allocate(allocated), 6u);
  EXPECT_EQ(alloc.allocate(allocated), 10u);
  EXPECT_EQ(alloc.high_water_mark, 11u);
  EXPECT_EQ(allocated, (std::vector<PageId>{1, 4, 6, 10}));
}

TEST(PageAllocator, StopsBeforeTheNoPageSentinel) {
  PageAllocator alloc;
  alloc.high_water_mark = 0xFFFFFFFEu;
  std::vector<PageId> allocated;
  EXPECT_EQ(alloc.allocate(allocated), 0xFFFFFFFEu);
  EXPECT_EQ(alloc.high_water_mark, 0xFFFFFFFFu);

  // Both ways of allocating must fail without moving the mark or recording an id, so the second
  // round meets the same state as the first.
  for (bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "allocate_chain" : "allocate");
    auto result = chain ? alloc.allocate_chain(allocated) : alloc.allocate(allocated);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<StorageError::PageIdExhausted>());
    EXPECT_EQ(result.error().message(), "database page ID space is exhausted");
    EXPECT_EQ(alloc.high_water_mark, 0xFFFFFFFFu);
    EXPECT_EQ(allocated, std::vector<PageId>{0xFFFFFFFEu});
  }
}

TEST(PageAllocator, ChainExhaustionPutsPendingZeroBack) {
  PageAllocator alloc;
  alloc.high_water_mark = 0xFFFFFFFFu;
  // Page 0 is the only ready id and the mark cannot grow, so a chain has nothing to use. The
  // failed call must still leave 0 available for the plain allocate below.
  alloc.ready = PageAllocator::push_free_chunk(std::vector<PageId>{0});
  std::vector<PageId> allocated;
  ASSERT_FALSE(alloc.allocate_chain(allocated).has_value());
  EXPECT_EQ(alloc.ready.total(), 1u);
  EXPECT_TRUE(allocated.empty());
  EXPECT_EQ(alloc.allocate(allocated), 0u);
}

TEST(PageAllocator, ChainSkipsListedPageZeroAndLeavesItPending) {
  PageAllocator alloc;
  alloc.high_water_mark = 50;
  alloc.ready = PageAllocator::push_free_chunk(std::vector<PageId>{0, 4});
  std::vector<PageId> allocated;
  // Passes over 0 to take 4. The skipped 0 is not recorded in allocated until allocate really
  // hands it out.
  EXPECT_EQ(alloc.allocate_chain(allocated), 4u);
  EXPECT_EQ(alloc.ready.zero_count(), 1u);
  EXPECT_EQ(PageAllocator::peek_ready(alloc.ready), 0u);
  EXPECT_EQ(alloc.allocate(allocated), 0u);
  EXPECT_EQ(alloc.allocate(allocated), 50u);
  EXPECT_EQ(allocated, (std::vector<PageId>{4, 0, 50}));
}

TEST(PageAllocator, ChainOnEmptyDatabaseReservesPageZero) {
  PageAllocator alloc;
  std::vector<PageId> allocated;
  // On a fresh allocator the chain starts at 1 and the mark moves to 2, because id 0 is set aside
  // as pending rather than lost.
  EXPECT_EQ(alloc.allocate_chain(allocated), 1u);
  EXPECT_EQ(alloc.high_water_mark, 2u);
  EXPECT_EQ(alloc.allocate_chain(allocated), 2u);  // page 0 still skipped
  EXPECT_EQ(alloc.allocate(allocated), 0u);
  EXPECT_EQ(alloc.allocate(allocated), 3u);
  EXPECT_EQ(allocated, (std::vector<PageId>{1, 2, 0, 3}));
}

TEST(PageAllocator, ChainKeepsPendingZeroSavedBelowAChunk) {
  PageAllocator alloc;
  std::vector<PageId> allocated;
  ASSERT_EQ(alloc.allocate_chain(allocated), 1u);  // page 0 pending
  // Puts 5 on top of the pending 0, so the chain takes 5 first and must then step past 0 to the
  // mark, which is 2.
  PageAllocator::push_ids(alloc.ready, std::vector<PageId>{5});
  EXPECT_EQ(alloc.allocate_chain(allocated), 5u);
  EXPECT_EQ(alloc.allocate_chain(allocated), 2u);  // zero below the chunk is skipped
  EXPECT_EQ(alloc.ready.total(), 1u);
  EXPECT_EQ(alloc.allocate(allocated), 0u);
  EXPECT_TRUE(alloc.ready.empty());
}

TEST(PageAllocator, SavepointCopyRestoresTheSameIds) {
  PageAllocator alloc;
  alloc.high_water_mark = 30;
  alloc.ready = PageAllocator::push_free_chunk(std::vector<PageId>{7, 8, 9});
  std::vector<PageId> allocated;
  ASSERT_EQ(alloc.allocate(allocated), 7u);
  PageAllocator savepoint = alloc;
  EXPECT_EQ(alloc.allocate(allocated), 8u);
  EXPECT_EQ(alloc.allocate(allocated), 9u);
  EXPECT_EQ(alloc.allocate(allocated), 30u);
  // Brings back the list position and the mark together: 8 is next again and the mark returns from
  // 31 to 30. The allocated vector is separate and keeps its entries.
  alloc = savepoint;
  EXPECT_EQ(alloc.allocate(allocated), 8u);
  EXPECT_EQ(alloc.high_water_mark, 30u);
}

}  // namespace
}  // namespace orvanta
