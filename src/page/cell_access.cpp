#include "page/cell_access.h"

#include <fmt/core.h>

#include <cstring>

#include "common/endian.h"
#include "common/internal_error.h"
#include "page/page.h"

namespace orvanta::page::detail {
namespace {

std::size_t slot_position(std::size_t index) {
  if (index >= kMaxSlots) slot_out_of_array(index);
  return kSlotArrayOffset + kSlotSize * index;
}

}  // namespace

void slot_out_of_array(std::size_t index) {
  unreachable(fmt::format("slot index {} is beyond the slot array", index));
}

void cell_out_of_body(const char* form, std::size_t index, std::size_t offset) {
  unreachable(fmt::format("{} cell {} at offset {} passes the page body", form, index, offset));
}

void write_slot(Page& page, std::size_t index, std::uint16_t offset) {
  store_u16_le(page.data() + slot_position(index), offset);
}

std::size_t contiguous_gap(const Page& page) noexcept {
  const long gap = static_cast<long>(page.cell_area_start()) -
                   static_cast<long>(kSlotArrayOffset + kSlotSize * page.cell_count()) -
                   static_cast<long>(kSlotSize);
  return gap > 0 ? static_cast<std::size_t>(gap) : 0;
}

std::uint8_t* reserve_cell(Page& page, std::size_t index, std::size_t size) {
  const std::size_t count = page.cell_count();
  if (index > count) unreachable(fmt::format("cell index {} beyond cell count {}", index, count));
  if (size > contiguous_gap(page)) unreachable("cell placed without contiguous room");
  const std::size_t start = page.cell_area_start() - size;
  // Slots index..count-1 move up by one; the gap check keeps slot `count` inside
  // the body.
  std::uint8_t* slots = page.data() + slot_position(index);
  std::memmove(slots + kSlotSize, slots, kSlotSize * (count - index));
  write_slot(page, index, static_cast<std::uint16_t>(start));
  page.set_cell_count(static_cast<std::uint16_t>(count + 1));
  page.set_cell_area_start(static_cast<std::uint16_t>(start));
  page.set_free_space(static_cast<std::uint16_t>(page.free_space() - size - kSlotSize));
  return page.data() + start;
}

void remove_slot(Page& page, std::size_t index, std::size_t size) {
  const std::size_t count = page.cell_count();
  std::uint8_t* slots = page.data() + slot_position(index);
  std::memmove(slots, slots + kSlotSize, kSlotSize * (count - index - 1));
  page.set_cell_count(static_cast<std::uint16_t>(count - 1));
  page.set_free_space(static_cast<std::uint16_t>(page.free_space() + size + kSlotSize));
}

void compact(Page& page, CellForm form) {
  const Page old = page;  // scratch copy; wiped when it goes out of scope
  const std::size_t count = old.cell_count();
  page.set_cell_count(0);
  page.set_cell_area_start(static_cast<std::uint16_t>(kPageBodySize));
  page.set_free_space(static_cast<std::uint16_t>(kPageUsableSpace));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = read_slot(old, i);
    const std::size_t size =
        form == CellForm::Leaf ? leaf_layout(old, i).size() : branch_layout(old, i).size();
    if (size > contiguous_gap(page)) unreachable("compact_cells: existing cells should fit");
    std::memcpy(reserve_cell(page, i, size), old.data() + offset, size);
  }
}

}  // namespace orvanta::page::detail
