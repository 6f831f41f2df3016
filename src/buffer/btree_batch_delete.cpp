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
    if (hits.empty()) continue;
    if (state.entry_count < hits.size()) return std::unexpected(StorageError::DatabaseCorrupted{});
    state.entry_count -= hits.size();
    deleted += hits.size();
    const PageId writable = ORV_TRY(make_writable(ctx, leaf));
    Page& target = ctx.resident_mut(writable);
    // From the back, so the slots still to go keep their indexes.
    for (auto it = hits.rbegin(); it != hits.rend(); ++it) leaf_node::delete_at(target, *it);
    if (target.cell_count() > 0 || path.empty()) {
      state.root = ORV_TRY(repoint_path(ctx, path, writable));
      continue;
    }
    ctx.freed_pages.push_back(writable);
    ctx.pages.remove(writable);
    state.root = ORV_TRY(remove_child(ctx, path, path.size(), state.depth));
  }
  return deleted;
}

}  // namespace orvanta::btree
