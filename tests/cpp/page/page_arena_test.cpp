#include "page/page_arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "page/page.h"

namespace orvanta {
namespace {

// Bodies spread over several chunks stay distinct and intact, are freed from
// another thread, and emptied chunks go back to the system beyond the few kept.
TEST(PageArena, BodiesAcrossChunksAreDistinctAndChunksReturn) {
  const page_arena::Stats before = page_arena::stats();
  std::vector<std::shared_ptr<Page>> pages;
  for (std::uint32_t i = 0; i < 1200; ++i) {
    pages.push_back(i % 2 == 0 ? Page::create_shared(i + 1, PageType::Leaf, 7) : Page::shared_copy(*pages.back()));
  }
  std::set<const void*> addresses;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    addresses.insert(pages[i].get());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pages[i].get()) % alignof(Page), 0u);
    EXPECT_EQ(pages[i]->page_id(), i / 2 * 2 + 1);
    EXPECT_EQ(pages[i]->compute_checksum(), pages[i]->checksum());
  }
  EXPECT_EQ(addresses.size(), pages.size());
  const page_arena::Stats held = page_arena::stats();
  const bool chunked = held.chunks != 0;  // sanitizer builds use the heap
  if (chunked) {
    EXPECT_EQ(held.blocks_in_use, before.blocks_in_use + pages.size());
    EXPECT_GE(held.chunks, 4u);
  }
  std::thread([&pages] { pages.clear(); }).join();
  if (chunked) {
    const page_arena::Stats after = page_arena::stats();
    EXPECT_EQ(after.blocks_in_use, before.blocks_in_use);
    EXPECT_LE(after.chunks, before.chunks + 4);
  }
  // A block given back comes out zeroed as a fresh body.
  auto fresh = Page::shared_zero();
  const std::vector<std::uint8_t> zero(kPageBodySize, 0);
  EXPECT_EQ(std::memcmp(fresh->data(), zero.data(), zero.size()), 0);
}

}  // namespace
}  // namespace orvanta
