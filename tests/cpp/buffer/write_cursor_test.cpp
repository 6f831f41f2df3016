// TreeCursor: seeks and steps over a tree of the write transaction.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "btree_test_support.h"
#include "buffer/write_context.h"
#include "buffer/write_cursor.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"

namespace orvanta::test {
namespace {

std::string key_at(const TreeFixture& t, const TreeCursor& c) {
  auto k = leaf_node::cell_at(t.page(c.leaf), c.index).key;
  return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

TEST(WriteCursor, SeeksAndStepsInKeyOrderAcrossLeaves) {
  TreeFixture t;
  for (int i = 0; i < 400; i += 2) t.put(numbered(i, 64), std::string(100, 'v'));
  ASSERT_GE(t.state.depth, 2);
  // Between two keys: the next key, also across a leaf boundary.
  for (int i = 1; i < 399; i += 2) {
    auto c = TreeCursor::seek(t.ctx, t.state.root, as_span(numbered(i, 64)));
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->valid);
    EXPECT_EQ(key_at(t, *c), numbered(i + 1, 64));
  }
  auto c = TreeCursor::seek_first(t.ctx.pages, t.state.root);
  ASSERT_TRUE(c.has_value());
  int seen = 0;
  for (bool more = c->valid; more; more = c->next_entry(t.ctx).value()) {
    EXPECT_EQ(key_at(t, *c), numbered(seen * 2, 64));
    ++seen;
  }
  EXPECT_EQ(seen, 200);
  EXPECT_FALSE(c->next_entry(t.ctx).value());  // an invalid cursor stays put
}

// Backward from the last key below each bound, leaf by leaf to the start,
// over a three-level tree with a run of erased keys in the middle (leaves
// emptied or merged there): every key below the bound once, in descending
// order, as the kept set says.
TEST(WriteCursor, StepsBackwardFromBelowAnyBoundToTheStart) {
  TreeFixture t;
  std::set<std::string> kept;
  for (int i = 0; i < 4000; i += 2) {
    t.put(numbered(i, 64), std::string(1000, 'v'));
    kept.insert(numbered(i, 64));
  }
  for (int i = 1000; i < 1600; i += 2) {
    ASSERT_TRUE(t.erase(numbered(i, 64)));
    kept.erase(numbered(i, 64));
  }
  ASSERT_GE(t.state.depth, 3);
  const std::string bounds[] = {"", numbered(0, 64), numbered(1, 64), numbered(2, 64), numbered(1001, 64),
                                numbered(1600, 64), numbered(1601, 64), numbered(3998, 64), "z"};
  for (const std::string& below : bounds) {
    SCOPED_TRACE(below);
    std::vector<std::string> want;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      if (below.empty() || *it < below) want.push_back(*it);
    }
    auto c = TreeCursor::seek_before(t.ctx, t.state.root, as_span(below));
    ASSERT_TRUE(c.has_value());
    std::vector<std::string> got;
    while (c->valid) {
      ASSERT_GT(c->index, 0);
      for (std::size_t slot = c->index; slot-- > 0;) {
        auto k = leaf_node::cell_at(t.page(c->leaf), slot).key;
        got.emplace_back(reinterpret_cast<const char*>(k.data()), k.size());
      }
      ASSERT_TRUE(c->prev_leaf(t.ctx).has_value());
    }
    EXPECT_EQ(got, want);
  }
  TreeFixture empty;
  auto none = TreeCursor::seek_before(empty.ctx, empty.state.root, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->valid);
}

TEST(WriteCursor, SeekPastEveryKeyAndOnAnEmptyRootIsInvalid) {
  TreeFixture t;
  auto empty = TreeCursor::seek(t.ctx, t.state.root, as_span("a"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->valid);
  for (int i = 0; i < 100; ++i) t.put(numbered(i, 64), std::string(100, 'v'));
  auto past = TreeCursor::seek(t.ctx, t.state.root, as_span("z"));
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(past->valid);
  EXPECT_TRUE(past->path.empty());
}

TEST(WriteCursor, ChildPointingBackToAnAncestorIsCorruption) {
  TreeFixture t;
  auto branch = std::make_shared<Page>(Page::create(3, PageType::Branch, 5));
  ASSERT_TRUE(branch_node::insert_separator(*branch, 0, 3, as_span("m"), 0));
  t.ctx.pages.insert(3, branch);
  auto c = TreeCursor::seek(t.ctx, 3, as_span("a"));
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is<StorageError::DatabaseCorrupted>());
}

TEST(PageMapCopyOnWrite, SharedBodyIsCopiedBeforeAChange) {
  PageMap map;
  auto body = std::make_shared<Page>(Page::create(1, PageType::Leaf, 1));
  SharedPage cached = body;  // another holder, as the page cache would be
  map.insert(1, body);
  body.reset();
  Page* mine = map.get_mut(1);
  ASSERT_NE(mine, cached.get());
  mine->set_right_child(9);
  EXPECT_EQ(cached->right_child(), 0u);
  // Now held alone: changed in place.
  EXPECT_EQ(map.get_mut(1), mine);
  map.insert_copy(1, Page::create(1, PageType::Leaf, 2));
  EXPECT_EQ(map.get(1)->txn_id(), 2u);
}

// Committed bodies by id; the batch begun ahead is handed over when taken.
class AheadTestSource final : public CommittedPageSource {
 public:
  Result<SharedPage, StorageError> load_committed_page(PageId id) override {
    ++loads;
    auto it = committed.find(id);
    if (it == committed.end()) return std::unexpected(StorageError::PageOutOfBounds{id});
    return it->second;
  }
  void load_committed_pages(std::span<const PageId> ids, std::span<SharedPage> out) override {
    for (std::size_t i = 0; i < ids.size(); ++i) out[i] = load_committed_page(ids[i]).value_or(nullptr);
  }
  void start_loading_ahead(std::span<const PageId> ids) override { started.assign(ids.begin(), ids.end()); }
  void take_loaded_ahead(std::vector<PageId>& ids, std::vector<SharedPage>& out) override {
    ids = std::move(started);
    started.clear();
    out.clear();
    for (PageId id : ids) out.push_back(committed.at(id));
  }

  std::map<PageId, SharedPage> committed;
  std::vector<PageId> started;
  std::size_t loads = 0;  // pages loaded while the walk waited
};

// Children loaded ahead go into the page map at the next read-ahead only
// while their parent is still the committed branch there, and never over a
// page the transaction changed or moved out meanwhile.
TEST(WriteContextReadAhead, PagesLoadedAheadArePlacedOnlyUnderTheCommittedParent) {
  enum class Meanwhile { nothing, parent_changed, parent_left_the_map };
  for (const Meanwhile meanwhile : {Meanwhile::nothing, Meanwhile::parent_changed, Meanwhile::parent_left_the_map}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    AheadTestSource source;
    source.committed[2] = std::make_shared<Page>(Page::create(2, PageType::Branch, 1));
    for (PageId id = 10; id < 16; ++id) source.committed[id] = std::make_shared<Page>(Page::create(id, PageType::Leaf, 1));
    WriteContext ctx;
    ctx.txn_id = 5;
    ctx.source = &source;
    ASSERT_TRUE(ctx.page_map_get(2).has_value());
    const PageId now[] = {10, 11};
    const PageId next[] = {12, 13, 14, 15};
    ctx.prefetch_committed(now, 2, next);
    EXPECT_EQ(source.started, std::vector<PageId>(std::begin(next), std::end(next)));
    for (PageId id : next) EXPECT_FALSE(ctx.pages.contains(id)) << id;
    ctx.pages.insert_copy(13, Page::create(13, PageType::Leaf, 5));
    ctx.spilled.insert_or_assign(14, MerkleHash{});
    if (meanwhile == Meanwhile::parent_changed) ctx.pages.insert_copy(2, Page::create(2, PageType::Branch, 5));
    if (meanwhile == Meanwhile::parent_left_the_map) ctx.pages.remove(2);
    ctx.prefetch_committed({}, 2, {});
    const bool placed = meanwhile == Meanwhile::nothing;
    EXPECT_EQ(ctx.pages.contains(12), placed);
    EXPECT_EQ(ctx.pages.contains(15), placed);
    if (placed) {
      EXPECT_EQ(ctx.pages.get(12), source.committed[12].get());
    }
    EXPECT_EQ(ctx.pages.get(13)->txn_id(), 5u);
    EXPECT_FALSE(ctx.pages.contains(14));
    EXPECT_TRUE(source.started.empty());
  }
}

// A walk over a committed three-level tree meets every entry in order, and
// once it reads ahead its leaves come from the batches loaded ahead, also
// where it crosses from one parent branch into the next (here each parent
// has fewer children than a batch): it waits for loads only near its start.
TEST(WriteContextReadAhead, AWalkAcrossParentsWaitsOnlyNearItsStart) {
  TreeFixture t;
  const int rows = 60000;
  for (int i = 0; i < rows; ++i) t.put(numbered(i, 64), std::string(100, 'v'));
  ASSERT_GE(t.state.depth, 3);
  AheadTestSource source;
  std::size_t leaves = 0;
  for (const auto& [id, page] : t.ctx.pages.entries()) {
    source.committed[id] = page;
    leaves += page->page_type() == PageType::Leaf ? 1 : 0;
  }
  WriteContext ctx;
  ctx.txn_id = 6;
  ctx.source = &source;
  auto c = TreeCursor::seek(ctx, t.state.root, {});
  ASSERT_TRUE(c.has_value());
  int seen = 0;
  for (bool more = c->valid; more; more = c->next_entry(ctx).value()) {
    auto k = leaf_node::cell_at(ctx.resident(c->leaf), c->index).key;
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(k.data()), k.size()), numbered(seen, 64));
    ++seen;
  }
  EXPECT_EQ(seen, rows);
  // The branches, and the leaves of the first parent and of the first batch
  // after it: a small part of the leaves.
  EXPECT_LT(source.loads, leaves / 4) << leaves << " leaves";
}

}  // namespace
}  // namespace orvanta::test
