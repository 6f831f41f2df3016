// Bounded access to slots and cells of a page body, shared by the leaf, branch
// and slot-array operations. Internal to the page layer.
//
// Every access is checked against the 8160-byte body before it is made; a
// failure is a broken invariant (the body passed the checked decoder, or the
// caller's arithmetic is wrong) and stops the operation with an InternalError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/endian.h"
#include "page/page.h"
#include "page/page_format.h"

namespace orvanta::page::detail {

// The failures of the checks below, kept out of line so the checks inline
// into every key search.
[[noreturn]] void slot_out_of_array(std::size_t index);
[[noreturn]] void cell_out_of_body(const char* form, std::size_t index, std::size_t offset);

// Slot `index` (index below 4048).
inline std::uint16_t read_slot(const Page& page, std::size_t index) {
  if (index >= kMaxSlots) [[unlikely]] slot_out_of_array(index);
  return load_u16_le(page.data() + kSlotArrayOffset + kSlotSize * index);
}
void write_slot(Page& page, std::size_t index, std::uint16_t offset);

// Bytes between the end of the slot array and cell_area_start, less the 2 a
// new slot needs; 0 when that is not positive.
inline std::size_t contiguous_gap(const Page& page) noexcept {
  const long gap = static_cast<long>(page.cell_area_start()) -
                   static_cast<long>(kSlotArrayOffset + kSlotSize * page.cell_count()) -
                   static_cast<long>(kSlotSize);
  return gap > 0 ? static_cast<std::size_t>(gap) : 0;
}

// Where the parts of a leaf cell lie, all checked to be inside the body.
struct LeafCellLayout {
  std::size_t offset;     // first byte of the cell
  std::size_t key_len;    // k
  std::size_t value_len;  // v
  std::size_t key_at() const noexcept { return offset + 6; }
  std::size_t type_at() const noexcept { return offset + 6 + key_len; }
  std::size_t value_at() const noexcept { return offset + 7 + key_len; }
  std::size_t size() const noexcept { return 7 + key_len + value_len; }
};
inline LeafCellLayout leaf_layout(const Page& page, std::size_t index) {
  const std::size_t o = read_slot(page, index);
  if (o + kLeafCellHeaderSize > kPageBodySize) [[unlikely]] cell_out_of_body("leaf", index, o);
  const LeafCellLayout c{o, load_u16_le(page.data() + o), load_u32_le(page.data() + o + 2)};
  // The type byte must lie inside the body, then the value must end inside it.
  if (c.type_at() >= kPageBodySize || c.size() > kPageBodySize - o) [[unlikely]] {
    cell_out_of_body("leaf", index, o);
  }
  return c;
}

// The same for a branch cell: child u32, key length u16, key.
struct BranchCellLayout {
  std::size_t offset;
  std::size_t key_len;
  std::size_t key_at() const noexcept { return offset + 6; }
  std::size_t size() const noexcept { return 6 + key_len; }
};
inline BranchCellLayout branch_layout(const Page& page, std::size_t index) {
  const std::size_t o = read_slot(page, index);
  if (o + kBranchCellHeaderSize > kPageBodySize) [[unlikely]] cell_out_of_body("branch", index, o);
  const BranchCellLayout c{o, load_u16_le(page.data() + o + 4)};
  if (c.size() > kPageBodySize - o) [[unlikely]] cell_out_of_body("branch", index, o);
  return c;
}

[[noreturn]] void cell_beyond_count(std::size_t index, std::size_t count);
[[noreturn]] void cell_without_room();

// Places a cell of `size` bytes directly below cell_area_start and gives it
// slot `index` (0..cell_count), moving later slots up; updates cell_count,
// cell_area_start and free_space. The caller has checked the contiguous gap and
// fills the returned cell bytes.
inline std::uint8_t* reserve_cell(Page& page, std::size_t index, std::size_t size) {
  const std::size_t count = page.cell_count();
  if (index > count) [[unlikely]] cell_beyond_count(index, count);
  if (size > contiguous_gap(page)) [[unlikely]] cell_without_room();
  if (index >= kMaxSlots) [[unlikely]] slot_out_of_array(index);
  const std::size_t start = page.cell_area_start() - size;
  // Slots index..count-1 move up by one; the gap check keeps slot `count` inside
  // the body. An append (index == count) moves nothing.
  std::uint8_t* slots = page.data() + kSlotArrayOffset + kSlotSize * index;
  if (index < count) std::memmove(slots + kSlotSize, slots, kSlotSize * (count - index));
  store_u16_le(slots, static_cast<std::uint16_t>(start));
  page.set_cell_count(static_cast<std::uint16_t>(count + 1));
  page.set_cell_area_start(static_cast<std::uint16_t>(start));
  page.set_free_space(static_cast<std::uint16_t>(page.free_space() - size - kSlotSize));
  return page.data() + start;
}

// Removes slot `index` (below cell_count), moving later slots down, and gives
// the cell's `size` + 2 back to free_space. The cell bytes stay as a hole.
void remove_slot(Page& page, std::size_t index, std::size_t size);

// remove_slot for each of `indexes` (ascending, distinct, below cell_count;
// each names a slot as numbered before the first removal) in ascending
// order, in one pass and to the same bytes; `sizes` is the sum of their cell
// sizes.
void remove_slots(Page& page, std::span<const std::size_t> indexes, std::size_t sizes);

enum class CellForm { Leaf, Branch };
// Rewrites the cell area so the cells lie back to back from 8160 down, in slot
// order; free_space is recomputed from the cells.
void compact(Page& page, CellForm form);

}  // namespace orvanta::page::detail
