/*
 * Runs a page cache through short scripted sequences and checks which pages stay, in which slot,
 * and where the eviction hand stops. The first test spells its sequences as small strings that
 * apply() turns into cache calls, so a new eviction case is one more row in its table. The tests
 * after it follow page references through weak_ptr, and a long churn compares the cache's length
 * with its capacity and with what lookups find. Each test builds its own cache, so none depends on
 * another's state.
 */
#include "buffer/sieve_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "page/page.h"

namespace orvanta {
namespace {

// Each call builds a new body, so two pages with the same id can still be told apart by address or
// by txn.
SharedPage make_page(PageId id, TxnId txn = 1) {
  return std::make_shared<Page>(Page::create(id, PageType::Leaf, txn));
}

// One step of an access sequence: "i7" inserts page 7, "g7" looks it up, "r7"
// removes it.
void apply(SieveCache& cache, const std::string& op) {
  const PageId id = static_cast<PageId>(std::stoul(op.substr(1)));
  switch (op[0]) {
    case 'i': cache.insert(id, make_page(id)); break;
    case 'g': cache.get(id); break;
    case 'r': cache.remove(id); break;
    // FAIL() returns from the enclosing function without a value, so apply has to return void.
    default: FAIL() << "bad op " << op;
  }
}

struct SieveCase {
  const char* name;
  std::size_t capacity;
  std::vector<std::string> ops;
  std::vector<std::pair<PageId, std::size_t>> resident;  // page -> slot, all of them
  std::size_t hand;
};

TEST(SieveCache, EvictsInSieveOrder) {
  // A page comes in marked as visited; the hand clears marks as it passes and evicts the first
  // unmarked page. With capacity 2, i3 finds 1 and 2 marked, clears both, wraps to slot 0, evicts
  // 1 and stops at slot 1. i4 then finds 2 unmarked there and evicts it at once.
  const std::vector<SieveCase> cases = {
      {"new pages survive the first pass", 2, {"i1", "i2", "i3"}, {{3, 0}, {2, 1}}, 1},
      {"page the hand already cleared goes at once", 2, {"i1", "i2", "i3", "i4"},
       {{3, 0}, {4, 1}}, 0},
      {"get before the sweep is cleared on the first pass", 2, {"i1", "i2", "i3", "g2", "i4"},
       {{3, 0}, {4, 1}}, 0},
      {"get saves a page the hand reaches once", 3, {"i1", "i2", "i3", "i4", "g2", "i5"},
       {{4, 0}, {2, 1}, {5, 2}}, 0},
      {"re-insert does not count as a visit", 3, {"i1", "i2", "i3", "i4", "i2", "i5"},
       {{4, 0}, {5, 1}, {3, 2}}, 2},
      {"removed slot is reused without eviction", 2, {"i1", "i2", "r1", "i3"},
       {{3, 0}, {2, 1}}, 0},
      {"remove of an absent page changes nothing", 2, {"i1", "r9", "g9"}, {{1, 0}}, 0},
      {"capacity one", 1, {"i1", "i2"}, {{2, 0}}, 0},
      {"capacity zero caches nothing", 0, {"i1", "g1"}, {}, 0},
      // g5 finds 5 still visited from its insertion, so the next sweep clears
      // it with the others and 5 goes right after 4.
      {"hand wraps around over several sweeps", 3,
       {"i1", "i2", "i3", "i4", "i5", "i6", "g5", "i7", "i8"},
       {{7, 0}, {8, 1}, {6, 2}}, 2},
  };
  for (const SieveCase& c : cases) {
    SCOPED_TRACE(c.name);
    SieveCache cache = SieveCache::with_capacity(c.capacity);
    for (const std::string& op : c.ops) apply(cache, op);
    EXPECT_EQ(cache.len(), c.resident.size());
    EXPECT_EQ(cache.hand(), c.hand);
    for (const auto& [id, slot] : c.resident) {
      EXPECT_EQ(cache.slot_of(id), slot) << "page " << id;
    }
    // Ids 0 to 9 cover all the ids in the rows, evicted and absent ones included; a row with a
    // larger id needs a wider range.
    for (PageId id = 0; id < 10; ++id) {
      bool expected = false;
      for (const auto& r : c.resident) expected |= r.first == id;
      EXPECT_EQ(cache.contains(id), expected) << "page " << id;
    }
  }
}

TEST(SieveCache, ReinsertKeepsTheCachedBody) {
  SieveCache cache(4);
  SharedPage first = make_page(5, 1);
  cache.insert(5, first);
  SharedPage second = make_page(5, 2);
  // A weak_ptr does not own the body, so after the move only the cache could keep it alive.
  std::weak_ptr<Page> second_weak = second;
  cache.insert(5, std::move(second));
  EXPECT_TRUE(second_weak.expired());  // the offered reference was released
  SharedPage got = cache.get(5);
  EXPECT_EQ(got.get(), first.get());
  EXPECT_EQ(got->txn_id(), 1u);
  EXPECT_EQ(cache.len(), 1u);
}

TEST(SieveCache, RemovedPageIsGoneAndItsReferenceReleased) {
  SieveCache cache(2);
  SharedPage page = make_page(3);
  std::weak_ptr<Page> weak = page;
  cache.insert(3, std::move(page));
  cache.remove(3);
  EXPECT_EQ(cache.get(3), nullptr);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(cache.len(), 0u);
}

TEST(SieveCache, EvictedPageStaysValidForItsHolders) {
  SieveCache cache(1);
  cache.insert(1, make_page(1));
  SharedPage held = cache.get(1);
  std::weak_ptr<Page> weak = held;
  cache.insert(2, make_page(2));  // evicts page 1
  EXPECT_FALSE(cache.contains(1));
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(held->page_id(), 1u);
  EXPECT_EQ(held.use_count(), 1);  // the cache no longer holds a reference
  held.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(SieveCache, LenNeverExceedsCapacityUnderChurn) {
  SieveCache cache(8);
  for (PageId id = 0; id < 1000; ++id) {
    // 37 ids compete for 8 slots, which mixes evictions, re-inserts and removals.
    cache.insert(id % 37, make_page(id % 37));
    if (id % 3 == 0) cache.get((id * 7) % 37);
    if (id % 11 == 0) cache.remove((id * 5) % 37);
    ASSERT_LE(cache.len(), 8u);
  }
  // Counted through get(), so len() has to agree with what lookups find, and a body filed under
  // another id shows up.
  std::size_t present = 0;
  for (PageId id = 0; id < 37; ++id) {
    if (SharedPage p = cache.get(id)) {
      ++present;
      EXPECT_EQ(p->page_id(), id);
    }
  }
  EXPECT_EQ(present, cache.len());
}

}  // namespace
}  // namespace orvanta
