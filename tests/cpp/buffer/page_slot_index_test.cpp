// The page cache's open-addressed index agrees with a plain map through long
// runs of inserts and removals, at full load, with runs that wrap around the
// end of its array and removals in the middle of runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "buffer/page_slot_index.h"
#include "xorshift.h"

namespace orvanta {
namespace {

TEST(PageSlotIndex, AgreesWithAMapThroughInsertsAndRemovals) {
  for (const std::size_t capacity : {1u, 3u, 8u, 64u, 1000u}) {
    PageSlotIndex index(capacity);
    std::map<PageId, std::uint32_t> model;
    std::vector<Page> pages(4);
    test::Xorshift64 rng{88172645463325252ull + capacity};
    auto next = [&] { return rng.next(); };
    // Ids from a range a few times the capacity, some huge (their hashes land
    // anywhere, so runs wrap), the largest valid id among them.
    auto pick = [&]() -> PageId {
      const std::uint64_t r = next();
      if (r % 17 == 0) return 0xFFFFFFFEu - static_cast<PageId>(r % 3);
      return static_cast<PageId>(r % (3 * capacity + 1));
    };
    for (int step = 0; step < 20000; ++step) {
      const PageId id = pick();
      const bool present = model.count(id) != 0;
      if (!present && model.size() < capacity && next() % 3 != 0) {
        const std::uint32_t slot = static_cast<std::uint32_t>(next() % 1000);
        index.insert(id, slot, &pages[slot % pages.size()]);
        model[id] = slot;
      } else if (present && next() % 2 == 0) {
        index.erase(id);
        model.erase(id);
      } else {
        index.erase(id == 0 ? 1 : id - 1);  // often absent: must change nothing
        model.erase(id == 0 ? 1 : id - 1);
      }
      if (step % 97 == 0 || model.size() == capacity) {
        for (const auto& [key, slot] : model) {
          const PageSlotIndex::Entry* e = index.find(key);
          ASSERT_NE(e, nullptr) << "capacity " << capacity << " id " << key;
          EXPECT_EQ(e->slot, slot);
          EXPECT_EQ(e->page, &pages[slot % pages.size()]);
        }
        for (int probe = 0; probe < 50; ++probe) {
          const PageId other = pick();
          EXPECT_EQ(index.contains(other), model.count(other) != 0) << "id " << other;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvanta
