// Deletion of a sorted batch of keys, leaf by leaf.
//
// One descent per leaf the batch reaches; the keys that fall below the leaf's
// right bound (the nearest separator to the right on its path) are looked up
// in it by galloping from the last hit, and the leaf is copied once, only when
// it loses a key. The tree comes out as deleting the keys one at a time in
// order leaves it: no merging, and an emptied non-root leaf leaves its parent
// through `remove_child`.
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

// One past the last key from `from` on that sorts below the leaf's right
// bound; keys[from] itself led the descent there.
std::size_t leaf_batch_end(const WriteContext& ctx, const TreePath& path, std::span<const Bytes> keys,
                           std::size_t from) {
  const Bytes bound = leaf_bounds(ctx, path).high;
  if (bound.empty()) return keys.size();
  std::size_t end = from + 1;
  while (end < keys.size() && page::key_less(keys[end], bound)) ++end;
  return end;
}

// The first slot at or after `from` whose key is not below `key`.
std::size_t lower_bound_from(const Page& page, std::size_t from, Bytes key) {
  const std::size_t count = page.cell_count();
  std::size_t lo = from;
  std::size_t hi = from;
  for (std::size_t step = 1; hi < count; step *= 2) {
    if (!page::key_less(leaf_node::cell_at(page, hi).key, key)) break;
    lo = hi + 1;
    hi = std::min(count, hi + step);
  }
  hi = std::min(hi, count);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (page::key_less(leaf_node::cell_at(page, mid).key, key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Deletes the cells at `hits` (ascending) of `leaf`, reached by `path`
// (rewritten), to the bytes `erase` leaves deleting them one at a time in
// ascending order: its first delete repoints the path to the leaf's copy
// unless it empties the leaf, and an emptied non-root leaf then leaves its
// parent.
StorageResult<void> erase_leaf_slots(WriteContext& ctx, TableState& state, TreePath& path, PageId leaf,
                                     std::span<const std::size_t> hits) {
  if (hits.empty()) return {};
  if (state.entry_count < hits.size()) return std::unexpected(StorageError::DatabaseCorrupted{});
  const std::size_t before = ctx.resident(leaf).cell_count();
  state.entry_count -= hits.size();
  const PageId writable = ORV_TRY(make_writable(ctx, leaf));
  Page& target = ctx.resident_mut(writable);
  leaf_node::delete_slots(target, hits);
  const bool emptied = target.cell_count() == 0 && !path.empty();
  if (!emptied || before > 1) state.root = ORV_TRY(repoint_path(ctx, path, writable));
  if (!emptied) return {};
  ctx.freed_pages.push_back(writable);
  ctx.pages.remove(writable);
  state.root = ORV_TRY(remove_child(ctx, path, path.size(), state.depth));
  return {};
}

}  // namespace

StorageResult<std::uint64_t> erase_sorted_batch(WriteContext& ctx, TableState& state,
                                                std::span<const Bytes> keys,
                                                const CancelTokenRef& token,
                                                std::vector<PageId>& deleted_overflow) {
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (page::key_less(keys[i], keys[i - 1])) unreachable("erase_sorted_batch: keys out of order");
  }
  path_cache::clear(state);
  TreePath path;
  std::vector<std::size_t> hits;
  std::uint64_t deleted = 0;
  for (std::size_t from = 0; from < keys.size();) {
    if (cancel_requested(token)) return std::unexpected(StorageError::Interrupted{});
    const PageId leaf = ORV_TRY(descend_path(ctx, state.root, keys[from], path));
    const std::size_t end = leaf_batch_end(ctx, path, keys, from);
    const Page& page = ctx.resident(leaf);
    hits.clear();
    std::size_t position = 0;
    for (std::size_t k = from; k < end && position < page.cell_count(); ++k) {
      position = lower_bound_from(page, position, keys[k]);
      if (position == page.cell_count()) break;
      const leaf_node::LeafCell cell = leaf_node::cell_at(page, position);
      if (page::key_less(keys[k], cell.key)) continue;
      hits.push_back(position);
      if (cell.value_type == ValueType::Overflow) {
        deleted_overflow.push_back(OverflowRef::decode(cell.value).first_page);
      }
      ++position;
    }
    from = end;
    ORV_CHECK(erase_leaf_slots(ctx, state, path, leaf, hits));
    deleted += hits.size();
  }
  return deleted;
}

}  // namespace orvanta::btree

namespace orvanta::btree {

StorageResult<void> erase_picked(WriteContext& ctx, TableState& state, LeafPicker& picker,
                                 const CancelTokenRef& token, std::vector<PageId>& deleted_overflow,
                                 PickedErase& out) {
  path_cache::clear(state);
  TreePath path;
  std::vector<std::size_t> hits;
  // The right bound of the leaf last visited: the next descent's key. Copied
  // before the leaf's parents change; separators only grow left to right.
  std::vector<std::uint8_t> next;
  for (bool first = true;; first = false) {
    if (cancel_requested(token)) return std::unexpected(StorageError::Interrupted{});
    const PageId leaf = ORV_TRY(descend_path(ctx, state.root, next, path));
    const Bytes high = leaf_bounds(ctx, path).high;
    if (!first && !high.empty() && !page::key_less(next, high)) {
      return std::unexpected(StorageError::DatabaseCorrupted{});
    }
    const bool last = high.empty();
    next.assign(high.begin(), high.end());
    const Page& page = ctx.resident(leaf);
    hits.clear();
    if (!picker.pick(page, hits)) {
      out.stopped = true;
      return {};
    }
    for (const std::size_t slot : hits) {
      if (slot >= page.cell_count()) unreachable("erase_picked: slot out of range");
      const leaf_node::LeafCell cell = leaf_node::cell_at(page, slot);
      if (cell.value_type == ValueType::Overflow) {
        deleted_overflow.push_back(OverflowRef::decode(cell.value).first_page);
      }
    }
    ORV_CHECK(erase_leaf_slots(ctx, state, path, leaf, hits));
    out.deleted += hits.size();
    if (last) return {};
  }
}

}  // namespace orvanta::btree
