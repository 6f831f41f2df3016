// A write context without a committed state, for the B+tree tests: every page
// lives in the page map, and any fetch of a missing page is PageOutOfBounds.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "buffer/btree.h"
#include "buffer/write_context.h"
#include "page/page.h"

namespace orvanta::test {

inline std::span<const std::uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct TreeFixture {
  WriteContext ctx;
  TableState state;

  TreeFixture() {
    ctx.txn_id = 5;
    ctx.allocator.high_water_mark = 1;
    ctx.pages.insert(0, std::make_shared<Page>(Page::create(0, PageType::Leaf, 5)));
    state = TableState::fresh(0, 1, 0);
  }

  // The general insert: walk, then insert through the recorded path.
  btree::InsertOutcome put(std::string_view key, std::string_view value) {
    TreePath path;
    auto leaf = btree::descend_path(ctx, state.root, as_span(key), path);
    EXPECT_TRUE(leaf.has_value());
    auto out = btree::insert(ctx, state, as_span(key), ValueType::Inline, as_span(value), path,
                             *leaf, nullptr);
    EXPECT_TRUE(out.has_value());
    return out.value_or(btree::InsertOutcome{});
  }

  bool erase(std::string_view key) {
    auto fast = btree::erase_cached(ctx, state, as_span(key));
    EXPECT_TRUE(fast.has_value());
    if (*fast) return (*fast)->deleted;
    TreePath path;
    auto leaf = btree::descend_path(ctx, state.root, as_span(key), path);
    EXPECT_TRUE(leaf.has_value());
    auto out = btree::erase(ctx, state, as_span(key), path, *leaf);
    EXPECT_TRUE(out.has_value());
    return out->deleted;
  }

  const Page& page(PageId id) const { return ctx.resident(id); }
};

inline std::string numbered(std::size_t i, std::size_t width) {
  std::string s = fmt::format("{:06}", i);
  s.resize(width, 'x');
  return s;
}

}  // namespace orvanta::test
