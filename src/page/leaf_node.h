// Leaf pages: cells of (key, ValueType, value) in key order.
//
// Lack of room is a false result, never an error: the caller splits the page.
// A false result leaves the page as it was, except for `insert` and `update_at`
// replacing a present key, where the old cell is already gone (the caller
// places the new cell in one half of the split). Everything else that can go
// wrong is a broken invariant of a checked body and throws InternalError.
//
// Keys and values passed in must not borrow from the page being changed: a
// compaction moves its cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/secret_buffer.h"
#include "page/cell_access.h"
#include "page/page.h"
#include "page/page_format.h"

namespace orvanta::leaf_node {

using Bytes = std::span<const std::uint8_t>;

// A cell read in place; the spans borrow from the page.
struct LeafCell {
  Bytes key;
  ValueType value_type;
  Bytes value;
};

// (found, index): the index of the equal key, or the insertion index (the
// number of smaller keys) when absent.
struct SearchResult {
  bool found;
  std::size_t index;
};

// The bytes of one leaf cell: key length, value length, key, type, value.
SecretBuffer encode_cell(Bytes key, ValueType value_type, Bytes value);

[[noreturn]] void cell_index_out_of_bounds(const Page& page, std::size_t index);

// Cell `index` (below cell_count). Inline: digests and scans read every cell.
inline LeafCell cell_at(const Page& page, std::size_t index) {
  if (index >= page.cell_count()) [[unlikely]] cell_index_out_of_bounds(page, index);
  const page::detail::LeafCellLayout c = page::detail::leaf_layout(page, index);
  return LeafCell{Bytes(page.data() + c.key_at(), c.key_len), value_type_from_byte(page.data()[c.type_at()]),
                  Bytes(page.data() + c.value_at(), c.value_len)};
}
// A copy of the whole cell (7 + key + value bytes), as used when splitting.
SecretBuffer raw_cell_at(const Page& page, std::size_t index);
// The whole cell where the page holds it, valid while the page is unchanged.
inline Bytes raw_cell_bytes(const Page& page, std::size_t index) {
  if (index >= page.cell_count()) [[unlikely]] cell_index_out_of_bounds(page, index);
  const page::detail::LeafCellLayout c = page::detail::leaf_layout(page, index);
  return Bytes(page.data() + c.offset, c.size());
}

// Whether the page is a leaf with cells whose last key sorts before `key`:
// the test of the append fast path, in one call.
bool sorts_after_last(const Page& page, Bytes key);

// Binary search over the slots by the key order of page/key_order.h.
SearchResult search(const Page& page, Bytes key);
// `search` for a key of a leaf whose keys lie in [`low`, `high`) (empty:
// unbounded); the bounds only guide where the search starts.
SearchResult search_within(const Page& page, Bytes key, Bytes low, Bytes high);

// Places the cell at slot `index` (0..cell_count), compacting the cell area
// first when free_space shows room that the contiguous gap lacks.
bool insert_at(Page& page, std::size_t index, Bytes key, ValueType value_type, Bytes value);
// Inserts, or replaces the cell of an equal key.
bool insert(Page& page, Bytes key, ValueType value_type, Bytes value);
// `insert` with a guess of the insertion index; a wrong guess gives the same
// result as `insert`.
bool insert_hinted(Page& page, std::size_t hint, Bytes key, ValueType value_type, Bytes value);
// Replaces cell `index`: in place when the value length is unchanged,
// otherwise by deleting it and inserting at the same index.
bool update_at(Page& page, std::size_t index, Bytes key, ValueType value_type, Bytes value);
// Overwrites the type byte and the value in place when `value` has exactly the
// stored value length; false and no change otherwise.
bool overwrite_value_at(Page& page, std::size_t index, ValueType value_type, Bytes value);

// Removes slot `index` and returns the cell's size + 2 to free_space; the cell
// bytes stay as a hole. The two differ only in their internal-error text.
void delete_cell_at(Page& page, std::size_t index);
void delete_at(Page& page, std::size_t index);

// Deletes the cells at `indexes` (ascending, distinct) to the same page
// bytes as delete_at one at a time in ascending key order, in one pass over
// the slots.
void delete_slots(Page& page, std::span<const std::size_t> indexes);

// Lays the cells back to back from 8160 down in slot order.
void compact_cells(Page& page);

}  // namespace orvanta::leaf_node
