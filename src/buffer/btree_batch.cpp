// One-pass replacement of the values of a sorted batch of existing keys.
//
// The walks are resident-only: the caller has read every key of the batch
// earlier in the transaction, which brought their paths into the page map.
#include "buffer/btree.h"
#include "buffer/write_context.h"
#include "page/key_order.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page.h"

namespace orvanta::btree {
namespace {

// Replaces values in one forward sweep, with a cursor holding the current writable leaf, its path
// and the slot to scan from. For each item update_sorted_batch asks stays_in_leaf and calls
// enter_leaf again when the answer is no or a split has just moved cells. Items must ascend, since
// the scan does not turn back within a leaf.
struct BatchCursor {
  TreePath path;
  PageId leaf = 0;
  std::size_t position = 0;  // scan position in the leaf
};

// Walks to the leaf of `key` and makes it writable, re-pointing the path.
StorageResult<void> enter_leaf(WriteContext& ctx, TableState& state, Bytes key,
                               BatchCursor& cur) {
  const PageId leaf = ORV_TRY(descend_path_resident(ctx, state.root, state.depth, key, cur.path));
  const PageId writable = ORV_TRY(make_writable(ctx, leaf));
  // An unchanged id means the leaf already belonged to this transaction and its parent already
  // points at it, so the path needs no rewrite.
  if (writable != leaf) state.root = ORV_TRY(repoint_path(ctx, cur.path, writable));
  cur.leaf = writable;
  cur.position = 0;
  return {};
}

// Tests only the upper end, relying on ascending keys for the lower one. With a last key of 30,
// key 30 stays but 31 forces a descent, even if that leads back to this leaf.
bool stays_in_leaf(const WriteContext& ctx, const BatchCursor& cur, Bytes key) {
  const Page& page = ctx.resident(cur.leaf);
  const std::size_t count = page.cell_count();
  return count > 0 && !page::key_less(leaf_node::cell_at(page, count - 1).key, key);
}

}  // namespace

StorageResult<std::uint64_t> update_sorted_batch(WriteContext& ctx, TableState& state,
                                                 std::span<const BatchItem> items,
                                                 const CancelTokenRef& token,
                                                 std::vector<PageId>& replaced_overflow,
                                                 std::vector<std::uint64_t>& not_found) {
  if (items.empty()) return 0;
  path_cache::clear(state);
  BatchCursor cur;
  ORV_CHECK(enter_leaf(ctx, state, items[0].key, cur));
  bool split = false;
  std::uint64_t replaced = 0;
  for (std::size_t n = 0; n < items.size(); ++n) {
    const BatchItem& item = items[n];
    if (cancel_requested(token)) return std::unexpected(StorageError::Interrupted{});
    if (split || !stays_in_leaf(ctx, cur, item.key)) {
      ORV_CHECK(enter_leaf(ctx, state, item.key, cur));
      split = false;
    }
    const Page& page = ctx.resident(cur.leaf);
    const std::size_t count = page.cell_count();
    std::size_t i = cur.position;
    while (i < count && page::key_less(leaf_node::cell_at(page, i).key, item.key)) ++i;
    if (i == count || page::key_less(item.key, leaf_node::cell_at(page, i).key)) {
      not_found.push_back(n);
      continue;
    }
    const leaf_node::LeafCell cell = leaf_node::cell_at(page, i);
    // The old chain's first page is read before update_at or split_leaf can overwrite the cell
    // that names it.
    if (cell.value_type == ValueType::Overflow) {
      replaced_overflow.push_back(OverflowRef::decode(cell.value).first_page);
    }
    ++replaced;
    if (leaf_node::update_at(ctx.resident_mut(cur.leaf), i, item.key, item.value_type,
                             item.value)) {
      cur.position = i + 1;
      continue;
    }
    LeafSplit halves =
        ORV_TRY(split_leaf(ctx, cur.leaf, item.key, item.value_type, item.value, false));
    state.root = ORV_TRY(propagate_split(ctx, cur.path, cur.leaf, halves.separator.span(),
                                         halves.right, state.depth, false));
    // The next key may now live in the right half: if 10..40 splits at 30, key 35 is no longer in
    // cur.leaf, so a fresh descent is forced.
    split = true;
  }
  return replaced;
}

}  // namespace orvanta::btree
