// Root-to-leaf walks and the positioned leaf lookup.
#include <algorithm>

#include "buffer/btree.h"
#include "buffer/btree_walk.h"
#include "buffer/write_context.h"
#include "page/branch_node.h"
#include "page/key_order.h"
#include "page/leaf_node.h"
#include "page/page.h"

namespace orvanta::btree {

using detail::is_leaf_for_walk;

StorageResult<PageId> descend(WriteContext& ctx, PageId root, Bytes key) {
  detail::CycleGuard guard(root);
  PageId id = root;
  for (;;) {
    const Page* page = ORV_TRY(ctx.fetch(id));
    if (ORV_TRY(is_leaf_for_walk(*page, id))) return id;
    const PageId child = branch_node::child_at(*page, branch_node::search(*page, key));
    if (!guard.step(child)) return std::unexpected(StorageError::DatabaseCorrupted{});
    id = child;
  }
}

namespace {

// The recording descent of both forms below; `fetch` yields the page under an
// id. A page met again on the path is a cycle: corruption, not a loop.
template <class Fetch>
StorageResult<PageId> descend_recording(Fetch&& fetch, PageId root, Bytes key, TreePath& path) {
  path.clear();
  PageId id = root;
  for (;;) {
    const Page* page = ORV_TRY(fetch(id));
    if (ORV_TRY(is_leaf_for_walk(*page, id))) return id;
    const bool repeat = std::any_of(path.begin(), path.end(),
                                    [id](const PathEntry& e) { return e.page == id; });
    if (repeat) return std::unexpected(StorageError::DatabaseCorrupted{});
    const std::size_t index = branch_node::search(*page, key);
    path.push_back(PathEntry{id, index});
    id = branch_node::child_at(*page, index);
  }
}

}  // namespace

StorageResult<PageId> descend_path(WriteContext& ctx, PageId root, Bytes key, TreePath& path) {
  return descend_recording([&ctx](PageId id) { return ctx.fetch(id); }, root, key, path);
}

StorageResult<PageId> descend_path_resident(const WriteContext& ctx, PageId root,
                                            std::uint16_t depth, Bytes key, TreePath& path) {
  path.reserve(depth);
  auto resident = [&ctx](PageId id) -> StorageResult<const Page*> {
    const Page* page = ctx.pages.get(id);
    if (page == nullptr) return std::unexpected(StorageError::PageOutOfBounds{id});
    return page;
  };
  return descend_recording(resident, root, key, path);
}

namespace {

std::strong_ordering compare_at(const Page& page, std::size_t index, Bytes key) {
  return page::compare_keys(key, leaf_node::cell_at(page, index).key);
}

// Binary search over [lo, hi): (found, index).
leaf_node::SearchResult search_range(const Page& page, Bytes key, std::size_t lo,
                                     std::size_t hi) {
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto order = compare_at(page, mid, key);
    if (order == 0) return {true, mid};
    if (order > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {false, lo};
}

// The probe around hinted slot w (w < count, count > 1).
leaf_node::SearchResult hinted_search(const Page& page, Bytes key, std::size_t w) {
  const std::size_t count = page.cell_count();
  const auto at_w = compare_at(page, w, key);
  if (at_w == 0) return {true, w};
  if (at_w < 0) {
    if (w == 0) return {false, 0};
    const auto before = compare_at(page, w - 1, key);
    if (before == 0) return {true, w - 1};
    if (before > 0) return {false, w};
    if (w == 1) return {false, 0};
    return search_range(page, key, 0, w - 1);
  }
  if (w + 1 == count) return {false, count};
  const auto after = compare_at(page, w + 1, key);
  if (after == 0) return {true, w + 1};
  if (after < 0) return {false, w + 1};
  return search_range(page, key, w + 2, count);
}

}  // namespace

StorageResult<Lookup> lookup(const WriteContext& ctx, PageId leaf, Bytes key,
                             const PositionHint* hint) {
  const Page* page = ctx.pages.get(leaf);
  if (page == nullptr) return std::unexpected(StorageError::PageOutOfBounds{leaf});
  const std::size_t count = page->cell_count();
  leaf_node::SearchResult at{};
  if (hint != nullptr && hint->leaf == leaf && hint->slot < count && count > 1) {
    at = hinted_search(*page, key, hint->slot);
  } else {
    at = leaf_node::search(*page, key);
  }
  Lookup out;
  out.found = at.found;
  out.leaf = leaf;
  out.index = at.index;
  if (at.found) {
    const leaf_node::LeafCell cell = leaf_node::cell_at(*page, at.index);
    out.value_type = cell.value_type;
    out.value = cell.value;
  }
  return out;
}

}  // namespace orvanta::btree
