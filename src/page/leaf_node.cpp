/*
 * Reads and edits the cells of a leaf page directly in its bytes. Searches turn a key into a slot
 * index, and the editing functions take such an index, so it must be used before another insert or
 * delete shifts the slots. New cells reach a page through insert_at, whichever entry point was
 * called. Deletions take the slot out and leave the cell's bytes as a hole, which a later
 * insert_at can reclaim by compacting.
 */
#include "page/leaf_node.h"

#include <fmt/core.h>

#include <cstring>
#include <limits>

#include "common/endian.h"
#include "common/internal_error.h"
#include "page/cell_access.h"
#include "page/key_order.h"
#include "page/key_search.h"
#include "page/page.h"

namespace orvanta::leaf_node {
namespace {

using page::detail::leaf_layout;
using page::detail::LeafCellLayout;

void check_index(const Page& page, std::size_t index, const char* operation) {
  if (index >= page.cell_count()) {
    unreachable(fmt::format("{}: index {} out of bounds for {} cells", operation, index,
                            page.cell_count()));
  }
}

std::size_t cell_size(Bytes key, Bytes value) {
  // The header holds the key length in 16 bits and the value length in 32, so this check is what
  // makes the narrowing casts in write_cell lossless: a 65536-byte key would be recorded with
  // length 0.
  if (key.size() > std::numeric_limits<std::uint16_t>::max() ||
      value.size() > std::numeric_limits<std::uint32_t>::max()) {
    unreachable(fmt::format("leaf cell lengths {} and {} exceed the cell header",
                            key.size(), value.size()));
  }
  return kLeafCellOverhead + key.size() + value.size();
}

// Inlined into insert_at, where appends spend their time.
[[gnu::always_inline]] inline void write_cell(std::uint8_t* dst, Bytes key, ValueType value_type, Bytes value) {
  store_u16_le(dst, static_cast<std::uint16_t>(key.size()));
  store_u32_le(dst + 2, static_cast<std::uint32_t>(value.size()));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!key.empty()) std::memcpy(dst + 6, key.data(), key.size());
  // The type byte sits after the key, so its place varies: with a 3-byte key it is at offset 9 and
  // the value starts at 10.
  dst[6 + key.size()] = static_cast<std::uint8_t>(value_type);
  if (!value.empty()) std::memcpy(dst + 7 + key.size(), value.data(), value.size());
}

Bytes key_of(const Page& page, const LeafCellLayout& c) {
  return Bytes(page.data() + c.key_at(), c.key_len);
}

void delete_checked(Page& page, std::size_t index, const char* message) {
  if (index >= page.cell_count()) unreachable(message);
  // The size is read through the slot, so it has to be taken before remove_slot drops that slot.
  page::detail::remove_slot(page, index, leaf_layout(page, index).size());
}

}  // namespace

SecretBuffer encode_cell(Bytes key, ValueType value_type, Bytes value) {
  SecretBuffer cell(cell_size(key, value));
  write_cell(cell.data(), key, value_type, value);
  return cell;
}

void cell_index_out_of_bounds(const Page& page, std::size_t index) {
  check_index(page, index, "leaf_node::cell_at");
  // Reached only if the index was in range after all; it keeps the [[noreturn]] promise, since
  // check_index returns in that case.
  unreachable("leaf_node::cell_at: index out of bounds");
}

SecretBuffer raw_cell_at(const Page& page, std::size_t index) {
  check_index(page, index, "leaf_node::raw_cell_at");
  const LeafCellLayout c = leaf_layout(page, index);
  return SecretBuffer(Bytes(page.data() + c.offset, c.size()));
}

bool sorts_after_last(const Page& page, Bytes key) {
  const std::size_t count = page.cell_count();
  // The empty test also keeps `count - 1` below from wrapping around.
  if (page.page_type() != PageType::Leaf || count == 0) return false;
  return page::KeyProbe(key).compare(key_of(page, leaf_layout(page, count - 1))) > 0;
}

SearchResult search(const Page& page, Bytes key) {
  const page::KeyProbe probe(key);
  // The comparison ignores its first argument because the search always passes `key` there, and
  // the probe already holds it.
  const page::KeySearch at = page::search_sorted_keys(
      page.cell_count(), key, [&](std::size_t i) { return key_of(page, leaf_layout(page, i)); },
      [&](Bytes, Bytes b) { return probe.compare(b); });
  return {at.found, at.index};
}

// With 100 cells and 8-byte big-endian ids bounded by 1000 and 1200, a search for 1050 starts at
// slot 50 * 100 / 200 = 25.
SearchResult search_within(const Page& page, Bytes key, Bytes low, Bytes high) {
  const page::KeyProbe probe(key);
  const page::KeySearch at = page::search_sorted_keys_within(
      page.cell_count(), key, low, high, [&](std::size_t i) { return key_of(page, leaf_layout(page, i)); },
      [&](Bytes, Bytes b) { return probe.compare(b); });
  return {at.found, at.index};
}

bool insert_at(Page& page, std::size_t index, Bytes key, ValueType value_type, Bytes value) {
  // Lengths too large for the header throw here, before the page is touched.
  const std::size_t size = cell_size(key, value);
  if (page::detail::contiguous_gap(page) < size) {
    // free_space counts holes too and must cover the cell and its slot: a 15-byte cell needs 17
    // bytes. Testing it first avoids a compaction that could not make enough room.
    if (page.free_space() < size + kSlotSize) return false;
    compact_cells(page);
    if (page::detail::contiguous_gap(page) < size) return false;
  }
  write_cell(page::detail::reserve_cell(page, index, size), key, value_type, value);
  return true;
}

bool insert(Page& page, Bytes key, ValueType value_type, Bytes value) {
  const SearchResult at = search(page, key);
  // Removing the equal key leaves the same number of smaller keys, so `at.index` is still the
  // insertion index, and the old cell's bytes count as free for the new one.
  if (at.found) delete_cell_at(page, at.index);
  return insert_at(page, at.index, key, value_type, value);
}

// The hint is used only if the key falls strictly between its neighbours. With keys 10, 20, 30 and
// hint 1, key 15 goes straight to slot 1, while key 20 equals a neighbour and goes to `insert`,
// which replaces the cell.
bool insert_hinted(Page& page, std::size_t hint, Bytes key, ValueType value_type, Bytes value) {
  const std::size_t count = page.cell_count();
  if (hint > count) return insert(page, key, value_type, value);
  if (hint > 0 && !page::key_less(key_of(page, leaf_layout(page, hint - 1)), key)) {
    return insert(page, key, value_type, value);
  }
  if (hint == count || page::key_less(key, key_of(page, leaf_layout(page, hint)))) {
    return insert_at(page, hint, key, value_type, value);
  }
  return insert(page, key, value_type, value);
}

// `key` must be the key already stored at `index`: the overwrite path keeps the stored one without
// looking at the argument, and the other path inserts at `index` without checking the order.
bool update_at(Page& page, std::size_t index, Bytes key, ValueType value_type, Bytes value) {
  if (overwrite_value_at(page, index, value_type, value)) return true;
  delete_cell_at(page, index);
  return insert_at(page, index, key, value_type, value);
}

bool overwrite_value_at(Page& page, std::size_t index, ValueType value_type, Bytes value) {
  check_index(page, index, "leaf_node::overwrite_value_at");
  const LeafCellLayout c = leaf_layout(page, index);
  // Equal length keeps the cell's size, so slots and free_space stay valid even when the type
  // changes.
  if (value.size() != c.value_len) return false;
  page.data()[c.type_at()] = static_cast<std::uint8_t>(value_type);
  if (!value.empty()) std::memmove(page.data() + c.value_at(), value.data(), value.size());
  return true;
}

void delete_cell_at(Page& page, std::size_t index) {
  delete_checked(page, index, "delete_cell_at: index out of bounds");
}

void delete_at(Page& page, std::size_t index) {
  delete_checked(page, index, "delete_at: index out of bounds");
}

void delete_slots(Page& page, std::span<const std::size_t> indexes) {
  std::size_t sizes = 0;
  // All indexes are checked and measured against the original slot numbering before anything is
  // removed, so a bad one throws with the page unchanged.
  for (const std::size_t index : indexes) {
    check_index(page, index, "leaf_node::delete_slots");
    sizes += leaf_layout(page, index).size();
  }
  page::detail::remove_slots(page, indexes, sizes);
}

void compact_cells(Page& page) { page::detail::compact(page, page::detail::CellForm::Leaf); }

}  // namespace orvanta::leaf_node
