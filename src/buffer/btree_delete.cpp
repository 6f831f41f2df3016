// Deletion: no merging or rebalancing. An emptied non-root leaf leaves its
// parent; a branch left without separators is replaced by its only child, and
// a root branch left without separators hands the root to that child.
#include "buffer/btree.h"
#include "buffer/btree_walk.h"
#include "buffer/write_context.h"
#include "common/internal_error.h"
#include "page/branch_node.h"
#include "page/key_order.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page.h"

namespace orvanta::btree {
namespace {

using detail::count_delete;

// Removes the emptied writable page `id` from the transaction.
void discard_page(WriteContext& ctx, PageId id) {
  // References to the page must not be used after this call, as it leaves the page map here.
  ctx.freed_pages.push_back(id);
  ctx.pages.remove(id);
}

std::optional<PageId> overflow_head(const leaf_node::LeafCell& cell) {
  if (cell.value_type != ValueType::Overflow) return std::nullopt;
  return OverflowRef::decode(cell.value).first_page;
}

}  // namespace

StorageResult<PageId> remove_child(WriteContext& ctx, TreePath& path, std::size_t length,
                                   std::uint16_t& depth) {
  // The child is found by its index, not its id, so the parent may still name the leaf's old page
  // when this runs.
  const std::size_t i = path[length - 1].child_index;
  const PageId parent = ORV_TRY(make_writable(ctx, path[length - 1].page));
  path[length - 1].page = parent;
  Page& page = ctx.resident_mut(parent);
  const std::size_t count = page.cell_count();
  // With cells A and B and right child C, removing index 0 drops A together with the separator
  // after it, and B takes over A's key range.
  if (i < count) {
    branch_node::delete_cell_at(page, i);
  } else {
    if (count == 0) unreachable("cannot remove right_child from branch with 0 cells");
    // Removing C instead makes B the right child and then drops B's cell. B's id has to be read
    // before its cell goes.
    page.set_right_child(branch_node::child_at(page, count - 1));
    branch_node::delete_cell_at(page, count - 1);
  }
  PageId child = parent;
  if (page.cell_count() == 0) {
    // The surviving child is read before the branch is discarded. The last path entry then names a
    // page that is gone, so the path must not be reused after such a collapse.
    child = page.right_child();
    discard_page(ctx, parent);
    if (length == 1) {
      depth = depth > 1 ? static_cast<std::uint16_t>(depth - 1) : 1;
      return child;
    }
  } else if (length == 1) {
    return parent;
  }
  // Starts at the grandparent, because the last entry was handled above, and hands each parent's
  // new id to the one over it.
  for (std::size_t e = length - 1; e-- > 0;) {
    const SetChild step = ORV_TRY(set_child(ctx, path[e].page, path[e].child_index, child));
    path[e].page = step.parent;
    child = step.parent;
  }
  return child;
}

StorageResult<DeleteOutcome> erase(WriteContext& ctx, TableState& state, Bytes key,
                                   TreePath& path, PageId leaf) {
  path_cache::clear(state);
  const LeafBounds bounds = leaf_bounds(ctx, path);
  const leaf_node::SearchResult at = leaf_node::search_within(ctx.resident(leaf), key, bounds.low, bounds.high);
  // An absent key returns before make_writable, so it copies no page and leaves the count alone.
  if (!at.found) return DeleteOutcome{};
  // The overflow head is taken by value while the cell still exists; delete_at below removes it.
  DeleteOutcome out{true, overflow_head(leaf_node::cell_at(ctx.resident(leaf), at.index))};
  const PageId writable = ORV_TRY(make_writable(ctx, leaf));
  Page& page = ctx.resident_mut(writable);
  leaf_node::delete_at(page, at.index);
  // A root leaf has an empty path and stays in place even with no cells, so the tree keeps a root
  // page.
  if (page.cell_count() > 0 || path.empty()) {
    state.root = ORV_TRY(repoint_path(ctx, path, writable));
    ORV_CHECK(count_delete(state.entry_count));
    // Saved only when the leaf survives, and after repoint_path, so the cached path holds the
    // current writable ids that erase_cached starts from.
    state.delete_path = path;
    state.delete_leaf = writable;
    return out;
  }
  discard_page(ctx, writable);
  state.root = ORV_TRY(remove_child(ctx, path, path.size(), state.depth));
  ORV_CHECK(count_delete(state.entry_count));
  return out;
}

// Has three answers: nullopt sends the caller to the root, an outcome with deleted false settles
// that the key is absent, and deleted true means it was removed here.
StorageResult<std::optional<DeleteOutcome>> erase_cached(WriteContext& ctx, TableState& state,
                                                         Bytes key) {
  if (!state.delete_path) return std::nullopt;
  const PageId leaf = state.delete_leaf;
  const Page* page = ctx.pages.get(leaf);
  if (page == nullptr || page->page_type() != PageType::Leaf || page->cell_count() == 0 ||
      !detail::cached_leaf_is_current(ctx, state, *state.delete_path, leaf)) {
    state.delete_path.reset();
    return std::nullopt;
  }
  const std::size_t count = page->cell_count();
  // Without separators, only keys between the leaf's first and last can be judged. For cells 10,
  // 20, 30, key 25 is surely absent from the tree, while 35 might be elsewhere and needs a walk.
  // The cache is kept for the next key.
  if (page::key_less(key, leaf_node::cell_at(*page, 0).key) ||
      page::key_less(leaf_node::cell_at(*page, count - 1).key, key)) {
    return std::nullopt;
  }
  const leaf_node::SearchResult at = leaf_node::search(*page, key);
  if (!at.found) return DeleteOutcome{};
  DeleteOutcome out{true, overflow_head(leaf_node::cell_at(*page, at.index))};
  // The cached path is taken out before any page changes, so an error below cannot leave a
  // half-updated path behind.
  TreePath path = std::move(*state.delete_path);
  state.delete_path.reset();
  const PageId writable = ORV_TRY(make_writable(ctx, leaf));
  Page& target = ctx.resident_mut(writable);
  leaf_node::delete_at(target, at.index);
  if (target.cell_count() == 0 && !path.empty()) {
    discard_page(ctx, writable);
    state.root = ORV_TRY(remove_child(ctx, path, path.size(), state.depth));
    ORV_CHECK(count_delete(state.entry_count));
    path_cache::clear(state);
    return out;
  }
  if (writable != leaf) state.root = ORV_TRY(repoint_path(ctx, path, writable));
  ORV_CHECK(count_delete(state.entry_count));
  path_cache::clear(state);
  // Put back only after path_cache::clear, with the ids repoint_path wrote, so a run of deletes in
  // one leaf keeps skipping the descent.
  state.delete_path = std::move(path);
  state.delete_leaf = writable;
  return out;
}

StorageResult<bool> delete_resident(WriteContext& ctx, TableState& state, Bytes key) {
  TreePath path;
  const PageId leaf = ORV_TRY(descend_path_resident(ctx, state.root, state.depth, key, path));
  const DeleteOutcome out = ORV_TRY(erase(ctx, state, key, path, leaf));
  return out.deleted;
}

}  // namespace orvanta::btree
