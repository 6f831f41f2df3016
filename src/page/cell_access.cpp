#include "page/cell_access.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/endian.h"
#include "common/secret_buffer.h"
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

void cell_beyond_count(std::size_t index, std::size_t count) {
  unreachable(fmt::format("cell index {} beyond cell count {}", index, count));
}

void cell_without_room() { unreachable("cell placed without contiguous room"); }

void remove_slot(Page& page, std::size_t index, std::size_t size) {
  const std::size_t count = page.cell_count();
  std::uint8_t* slots = page.data() + slot_position(index);
  std::memmove(slots, slots + kSlotSize, kSlotSize * (count - index - 1));
  page.set_cell_count(static_cast<std::uint16_t>(count - 1));
  page.set_free_space(static_cast<std::uint16_t>(page.free_space() + size + kSlotSize));
}

void remove_slots(Page& page, std::span<const std::size_t> indexes, std::size_t sizes) {
  const std::size_t count = page.cell_count();
  const std::size_t m = indexes.size();
  if (m == 0) return;
  if (indexes.back() >= count) slot_out_of_array(indexes.back());
  for (std::size_t j = 1; j < m; ++j) {
    if (indexes[j - 1] >= indexes[j]) unreachable("remove_slots: indexes not ascending");
  }
  std::uint8_t* slots = page.data() + kSlotArrayOffset;
  // Removing slot i from n moves the later slots down and leaves position
  // n - 1 as it was: the last slot before that removal. Taken in ascending
  // order, the j-th removal (j from 0) leaves at n - 1 - j the last slot not
  // among the j removed before it; those tail values are read before the
  // survivors move.
  std::array<std::uint16_t, kMaxSlots> tail;
  std::size_t last = count - 1;  // the last slot not yet removed
  std::size_t top = m;           // indexes[top ..] are removed and lie above `last`
  for (std::size_t j = 0; j < m; ++j) {
    // Removed before this one: indexes[.. j), the j smallest.
    while (top > 0 && top - 1 < j && indexes[top - 1] == last) {
      --top;
      --last;
    }
    tail[j] = load_u16_le(slots + kSlotSize * last);
  }
  // The survivors after each removed slot move down in one block, to
  // directly after the survivors before it.
  std::size_t out = indexes[0];
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t from = indexes[j] + 1;
    const std::size_t to = j + 1 < m ? indexes[j + 1] : count;
    std::memmove(slots + kSlotSize * out, slots + kSlotSize * from, kSlotSize * (to - from));
    out += to - from;
  }
  for (std::size_t j = 0; j < m; ++j) store_u16_le(slots + kSlotSize * (count - 1 - j), tail[j]);
  page.set_cell_count(static_cast<std::uint16_t>(count - m));
  page.set_free_space(static_cast<std::uint16_t>(page.free_space() + sizes + kSlotSize * m));
}

namespace {

// The size of the cell at body offset `o` of slot `index`, checked as
// leaf_layout and branch_layout check it.
template <CellForm form>
std::size_t cell_size_at(const Page& page, std::size_t index, std::size_t o) {
  if constexpr (form == CellForm::Leaf) {
    if (o + kLeafCellHeaderSize > kPageBodySize) [[unlikely]] cell_out_of_body("leaf", index, o);
    const std::size_t key_len = load_u16_le(page.data() + o);
    const std::size_t size = 7 + key_len + load_u32_le(page.data() + o + 2);
    // The type byte, at o + 6 + k, then lies inside the body too.
    if (size > kPageBodySize - o) [[unlikely]] cell_out_of_body("leaf", index, o);
    return size;
  } else {
    if (o + kBranchCellHeaderSize > kPageBodySize) [[unlikely]] cell_out_of_body("branch", index, o);
    const std::size_t size = 6 + load_u16_le(page.data() + o + 4);
    if (size > kPageBodySize - o) [[unlikely]] cell_out_of_body("branch", index, o);
    return size;
  }
}

template <CellForm form>
void compact_form(Page& page) {
  // Cells are placed in slot order, each directly below the one before, so
  // when cell i is placed the bytes written so far are [target_i + size_i,
  // 8160). A cell whose target is not below its place (it stays or moves up)
  // lies wholly below those bytes and is still intact when its turn comes: it
  // moves in place. A cell moving down may lie in bytes already written, so
  // it is copied aside while the places are read, before anything moves.
  // Only bytes from the new cell_area_start up are written; the gap keeps
  // what it held. After deletes and re-inserts most cells stay or move up,
  // so little is copied aside.
  const std::size_t count = page.cell_count();
  std::array<std::uint16_t, kMaxSlots> offsets;
  std::array<std::uint16_t, kMaxSlots> sizes;
  std::array<std::uint8_t, kPageBodySize> aside;
  std::size_t aside_used = 0;
  // Signed: checked against the slots' end only where a cell moves and once
  // after the last cell. The targets only fall, so they stay above the
  // slots throughout exactly when the last one does.
  std::ptrdiff_t target = kPageBodySize;
  const std::ptrdiff_t slots_end = static_cast<std::ptrdiff_t>(kSlotArrayOffset + kSlotSize * count);
  std::size_t first_moved = count;
  std::size_t first_target = kPageBodySize;  // where the cells before first_moved end
  if (count > kMaxSlots) [[unlikely]] slot_out_of_array(count - 1);
  for (std::size_t i = 0; i < count; ++i) {
    // One read of each slot; the slots lie inside the body for i < kMaxSlots.
    const std::size_t offset = load_u16_le(page.data() + kSlotArrayOffset + kSlotSize * i);
    const std::size_t size = cell_size_at<form>(page, i, offset);
    offsets[i] = static_cast<std::uint16_t>(offset);
    sizes[i] = static_cast<std::uint16_t>(size);
    // The cells back to back from the body's end, below them the slots.
    target -= static_cast<std::ptrdiff_t>(size);
    if (static_cast<std::ptrdiff_t>(offset) == target) continue;
    if (target < slots_end) unreachable("compact_cells: existing cells should fit");
    if (first_moved == count) {
      first_moved = i;
      first_target = static_cast<std::size_t>(target) + size;
    }
    if (static_cast<std::ptrdiff_t>(offset) > target) {
      std::memcpy(aside.data() + aside_used, page.data() + offset, size);
      aside_used += size;
    }
  }
  if (target < slots_end) unreachable("compact_cells: existing cells should fit");
  const std::size_t start = static_cast<std::size_t>(target);
  std::size_t taken = 0;
  std::size_t place = first_target;
  for (std::size_t i = first_moved; i < count; ++i) {
    place -= sizes[i];
    if (offsets[i] > place) {
      std::memcpy(page.data() + place, aside.data() + taken, sizes[i]);
      taken += sizes[i];
    } else if (offsets[i] != place) {
      std::memmove(page.data() + place, page.data() + offsets[i], sizes[i]);
    } else {
      continue;
    }
    write_slot(page, i, static_cast<std::uint16_t>(place));
  }
  // The cells may hold row plaintext.
  if (aside_used != 0) secure_zero(aside.data(), aside_used);
  page.set_cell_area_start(static_cast<std::uint16_t>(start));
  page.set_free_space(static_cast<std::uint16_t>(kPageUsableSpace - (kPageBodySize - start) - kSlotSize * count));
}

}  // namespace

void compact(Page& page, CellForm form) {
  if (form == CellForm::Leaf) {
    compact_form<CellForm::Leaf>(page);
  } else {
    compact_form<CellForm::Branch>(page);
  }
}

}  // namespace orvanta::page::detail
