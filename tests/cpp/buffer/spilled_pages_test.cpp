// The records of moved-out pages agree with a plain map through long runs of
// recording, re-recording, dropping and walking, with batches that record an
// id twice or record an id dropped in the same batch's lifetime.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "buffer/spilled_pages.h"
#include "xorshift.h"

namespace orvanta {
namespace {

MerkleHash digest_of(std::uint64_t n) {
  MerkleHash d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(n >> (i % 8 * 8));
  return d;
}

std::map<PageId, MerkleHash> walk(SpilledPages& pages) {
  std::map<PageId, MerkleHash> out;
  PageId last = 0;
  bool first = true;
  pages.for_each([&](PageId id, const MerkleHash& digest) {
    EXPECT_TRUE(first || id > last) << "walk not ascending at " << id;
    first = false;
    last = id;
    out.emplace(id, digest);
  });
  return out;
}

TEST(SpilledPages, AgreesWithAMapThroughRecordsAndDrops) {
  // Id ranges: dense (a load's fresh pages), a few ids hit over and over, and
  // ids spread over the whole id space with the largest valid one among them.
  for (const std::uint64_t range : {4ull, 300ull, 1ull << 32}) {
    SpilledPages pages;
    std::map<PageId, MerkleHash> model;
    test::Xorshift64 rng{88172645463325252ull + range};
    auto next = [&] { return rng.next(); };
    auto pick = [&]() -> PageId {
      const std::uint64_t r = next();
      return r % 97 == 0 ? PageId{0xFFFFFFFEu} : static_cast<PageId>(r % range);
    };
    for (int step = 0; step < 20000; ++step) {
      const std::uint64_t op = next() % 100;
      if (op < 45) {
        // A batch of records, as one move-out writes them.
        const std::uint64_t n = next() % 40;
        for (std::uint64_t i = 0; i < n; ++i) {
          const PageId id = pick();
          const MerkleHash d = digest_of(next());
          pages.insert_or_assign(id, d);
          model[id] = d;
        }
      } else if (op < 70) {
        const PageId id = pick();
        const MerkleHash* found = pages.find(id);
        const auto it = model.find(id);
        ASSERT_EQ(found != nullptr, it != model.end()) << "id " << id;
        if (found != nullptr) {
          ASSERT_EQ(*found, it->second);
        }
      } else if (op < 92) {
        const PageId id = pick();
        pages.erase(id);
        model.erase(id);
      } else if (op < 95) {
        const PageId cut = pick();
        pages.erase_if([&](PageId id) { return id % 3 == cut % 3; });
        std::erase_if(model, [&](const auto& e) { return e.first % 3 == cut % 3; });
      } else if (op < 99) {
        ASSERT_EQ(walk(pages), model);
      } else {
        pages.clear();
        model.clear();
      }
      ASSERT_EQ(pages.empty(), model.empty());
    }
    ASSERT_EQ(walk(pages), model);
  }
}

TEST(SpilledPages, DroppedThenRecordedAgainInOneBatch) {
  SpilledPages pages;
  pages.insert_or_assign(7, digest_of(1));
  pages.insert_or_assign(3, digest_of(2));
  ASSERT_NE(pages.find(7), nullptr);
  pages.erase(7);
  EXPECT_EQ(pages.find(7), nullptr);
  EXPECT_FALSE(pages.empty());
  // Recorded again twice before the next lookup: the later digest holds.
  pages.insert_or_assign(7, digest_of(3));
  pages.insert_or_assign(7, digest_of(4));
  ASSERT_NE(pages.find(7), nullptr);
  EXPECT_EQ(*pages.find(7), digest_of(4));
  pages.erase(3);
  pages.erase(7);
  EXPECT_TRUE(pages.empty());
  EXPECT_TRUE(walk(pages).empty());
}

}  // namespace
}  // namespace orvanta
