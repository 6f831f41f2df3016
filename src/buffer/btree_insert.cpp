// Insert, replace, the append fast path and insert-if-absent.
#include "buffer/btree.h"
#include "buffer/btree_walk.h"
#include "buffer/write_context.h"
#include "page/key_order.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page.h"
#include "page/slot_array.h"

namespace orvanta::btree {
namespace {

using detail::count_insert;

// After a cell was placed in leaf `old_leaf` (now writable as `leaf`): make the
// path writable bottom-up, set the root and keep the path caches true.
StorageResult<void> finish_in_place(WriteContext& ctx, TableState& state, TreePath& path,
                                    PageId old_leaf, PageId leaf) {
  PageRemap moved;
  bool right_most = true;
  PageId child = leaf;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const SetChild step = ORV_TRY(set_child(ctx, it->page, it->child_index, child));
    if (step.parent != it->page) moved.emplace_back(it->page, step.parent);
    right_most = right_most && step.right_child;
    it->page = step.parent;
    child = step.parent;
  }
  state.root = child;
  if (right_most) {
    state.delete_path.reset();
    state.append_path = path;
    state.append_leaf = leaf;
    return {};
  }
  path_cache::remap_pages(state, moved);
  // The cached leaves follow their copies too, so no cache names a body that
  // copy-on-write left behind.
  if (old_leaf != leaf) {
    if (state.delete_leaf == old_leaf) state.delete_leaf = leaf;
    if (state.append_leaf == old_leaf) state.append_leaf = leaf;
  }
  return {};
}

// Whether the key goes after the last key of the right-most leaf.
bool is_append_position(const WriteContext& ctx, const TreePath& path, std::size_t index,
                        std::size_t leaf_count) {
  if (index != leaf_count) return false;
  for (const PathEntry& e : path) {
    if (e.child_index != ctx.resident(e.page).cell_count()) return false;
  }
  return true;
}

// The cell did not fit in writable leaf `leaf`: split and carry the split up.
StorageResult<void> split_and_grow(WriteContext& ctx, TableState& state, TreePath& path,
                                   PageId leaf, Bytes key, ValueType value_type, Bytes value,
                                   bool append_mode) {
  path_cache::clear(state);
  LeafSplit split = ORV_TRY(split_leaf(ctx, leaf, key, value_type, value, append_mode));
  state.root = ORV_TRY(propagate_split(ctx, path, leaf, split.separator.span(), split.right,
                                       state.depth, append_mode));
  if (append_mode) {
    state.append_path = path;
    state.append_leaf = split.right;
  }
  return {};
}

}  // namespace

StorageResult<InsertOutcome> insert(WriteContext& ctx, TableState& state, Bytes key,
                                    ValueType value_type, Bytes value, TreePath& path,
                                    PageId leaf, const PositionHint* hint) {
  const Page& page = ctx.resident(leaf);
  const std::size_t count = page.cell_count();
  leaf_node::SearchResult at{};
  if (hint != nullptr && hint->present == 1 && hint->leaf == leaf && hint->slot < count &&
      page::compare_keys(leaf_node::cell_at(page, hint->slot).key, key) == 0) {
    at = {true, hint->slot};
  } else {
    at = leaf_node::search(page, key);
  }
  InsertOutcome out;
  out.new_key = !at.found;
  if (at.found) {
    const leaf_node::LeafCell cell = leaf_node::cell_at(page, at.index);
    if (cell.value_type == ValueType::Overflow) {
      out.replaced_overflow = OverflowRef::decode(cell.value).first_page;
    }
  }
  const PageId writable = ORV_TRY(make_writable(ctx, leaf));
  Page& target = ctx.resident_mut(writable);
  const bool fitted = at.found
                          ? leaf_node::update_at(target, at.index, key, value_type, value)
                          : leaf_node::insert_hinted(target, at.index, key, value_type, value);
  if (fitted) {
    ORV_CHECK(finish_in_place(ctx, state, path, leaf, writable));
  } else {
    const bool append_mode = !at.found && is_append_position(ctx, path, at.index, count);
    ORV_CHECK(split_and_grow(ctx, state, path, writable, key, value_type, value, append_mode));
  }
  if (out.new_key) ORV_CHECK(count_insert(state.entry_count));
  return out;
}

bool append_applies(const WriteContext& ctx, const TableState& state, Bytes key) {
  if (!state.append_path) return false;
  const Page* page = ctx.pages.get(state.append_leaf);
  if (page == nullptr || !leaf_node::sorts_after_last(*page, key)) return false;
  return detail::cached_leaf_is_current(ctx, state, *state.append_path, state.append_leaf);
}

StorageResult<AppendResult> try_append(WriteContext& ctx, TableState& state, Bytes key,
                                       ValueType value_type, Bytes value) {
  if (!state.append_path) return AppendResult::NotApplicable;
  const PageId leaf = state.append_leaf;
  const Page* page = ctx.pages.get(leaf);
  if (page == nullptr || !detail::cached_leaf_is_current(ctx, state, *state.append_path, leaf)) {
    state.append_path.reset();
    return AppendResult::NotApplicable;
  }
  if (!leaf_node::sorts_after_last(*page, key)) return AppendResult::NotApplicable;
  const std::size_t count = page->cell_count();
  if (page->txn_id() == ctx.txn_id) {
    // The leaf is already the transaction's own: the cell goes in place and
    // the path and the root stay as they are.
    if (leaf_node::insert_at(ctx.resident_mut(leaf), count, key, value_type, value)) {
      ORV_CHECK(count_insert(state.entry_count));
      state.delete_path.reset();
      return AppendResult::Appended;
    }
  }
  TreePath path = std::move(*state.append_path);
  state.append_path.reset();
  const PageId writable = ORV_TRY(make_writable(ctx, leaf));
  if (writable != leaf && leaf_node::insert_at(ctx.resident_mut(writable), count, key, value_type, value)) {
    state.root = ORV_TRY(repoint_path(ctx, path, writable));
    ORV_CHECK(count_insert(state.entry_count));
    state.delete_path.reset();
    state.append_path = std::move(path);
    state.append_leaf = writable;
    return AppendResult::Appended;
  }
  LeafSplit split = ORV_TRY(split_leaf(ctx, writable, key, value_type, value, true));
  state.root = ORV_TRY(propagate_split(ctx, path, writable, split.separator.span(), split.right,
                                       state.depth, true));
  state.append_path = std::move(path);
  state.append_leaf = split.right;
  state.delete_path.reset();
  ORV_CHECK(count_insert(state.entry_count));
  return AppendResult::Appended;
}

StorageResult<std::size_t> append_cells(WriteContext& ctx, TableState& state, const Page& source,
                                        std::size_t from, std::size_t to, std::size_t max_inline) {
  if (from >= to || !state.append_path) return std::size_t{0};
  const PageId leaf = state.append_leaf;
  const Page* page = ctx.pages.get(leaf);
  if (page == nullptr || page->txn_id() != ctx.txn_id ||
      !detail::cached_leaf_is_current(ctx, state, *state.append_path, leaf) ||
      !leaf_node::sorts_after_last(*page, leaf_node::cell_at(source, from).key)) {
    return std::size_t{0};
  }
  Page& target = ctx.resident_mut(leaf);
  std::size_t placed = 0;
  for (std::size_t i = from; i < to; ++i) {
    // A cell that fits the gap goes in as insert_at writes it: the same bytes
    // below the cell area and the next slot.
    const page::detail::LeafCellLayout c = page::detail::leaf_layout(source, i);
    const ValueType type = value_type_from_byte(source.data()[c.type_at()]);
    if (type != ValueType::Inline || c.value_len > max_inline) break;
    if (!page::try_append_cell(target, std::span<const std::uint8_t>(source.data() + c.offset, c.size()))) break;
    ORV_CHECK(count_insert(state.entry_count));
    ++placed;
  }
  if (placed > 0) state.delete_path.reset();
  return placed;
}

StorageResult<InsertIfAbsent> insert_if_absent(WriteContext& ctx, TableState& state, Bytes key,
                                               ValueType value_type, Bytes value,
                                               TreePath& path, PageId leaf) {
  const Page& page = ctx.resident(leaf);
  const std::size_t count = page.cell_count();
  const leaf_node::SearchResult at = leaf_node::search(page, key);
  InsertIfAbsent out;
  if (at.found) {
    const leaf_node::LeafCell cell = leaf_node::cell_at(page, at.index);
    if (cell.value_type != ValueType::Tombstone) {
      out.existing_type = cell.value_type;
      out.existing_value = SecretBuffer(cell.value);
      return out;
    }
  }
  const PageId writable = ORV_TRY(make_writable(ctx, leaf));
  Page& target = ctx.resident_mut(writable);
  const bool fitted = at.found ? leaf_node::insert(target, key, value_type, value)
                               : leaf_node::insert_hinted(target, at.index, key, value_type,
                                                          value);
  if (fitted) {
    ORV_CHECK(finish_in_place(ctx, state, path, leaf, writable));
  } else {
    const bool append_mode = !at.found && is_append_position(ctx, path, at.index, count);
    ORV_CHECK(split_and_grow(ctx, state, path, writable, key, value_type, value, append_mode));
  }
  ORV_CHECK(count_insert(state.entry_count));
  out.inserted = true;
  return out;
}

}  // namespace orvanta::btree
