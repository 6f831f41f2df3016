/*
 * Searches and edits the separator cells of a branch page through its slot array. A descent calls
 * search for a child index and passes it to child_at; a split passes an index to insert_separator,
 * which adds a cell and redirects the pointer after it. Cell positions come from bounds-checked
 * layouts, and compaction moves cells, so borrowed keys must not be kept across changes.
 */
#include "page/branch_node.h"

#include <fmt/core.h>

#include <cstring>
#include <limits>

#include "common/endian.h"
#include "common/internal_error.h"
#include "page/cell_access.h"
#include "page/key_order.h"
#include "page/page.h"

namespace orvanta::branch_node {
namespace {

using page::detail::branch_layout;
using page::detail::BranchCellLayout;

// The length field is 16 bits: a key of 65536 bytes would be stored as length 0, so it is refused
// before write_cell narrows it.
std::size_t cell_size(Bytes key) {
  if (key.size() > std::numeric_limits<std::uint16_t>::max()) {
    unreachable(fmt::format("separator key of {} bytes exceeds the cell header", key.size()));
  }
  return kBranchCellHeaderSize + key.size();
}

void write_cell(std::uint8_t* dst, PageId child, Bytes key) {
  store_u32_le(dst, child);
  store_u16_le(dst + 4, static_cast<std::uint16_t>(key.size()));
  // An empty span may have a null data pointer, which memcpy must not receive.
  if (!key.empty()) std::memcpy(dst + 6, key.data(), key.size());
}

Bytes key_of(const Page& page, const BranchCellLayout& c) {
  return Bytes(page.data() + c.key_at(), c.key_len);
}

}  // namespace

SecretBuffer encode_cell(PageId child, Bytes key) {
  SecretBuffer cell(cell_size(key));
  write_cell(cell.data(), child, key);
  return cell;
}

// Slots below lo hold separators not greater than the key, and slots from hi up hold greater ones.
// With separators 10, 20, 30 and key 20, mid 1 compares equal and sets lo to 2, mid 2 sets hi to
// 2, and child 2 is returned.
std::size_t search(const Page& page, Bytes key) {
  const page::KeyProbe probe(key);
  std::size_t lo = 0;
  std::size_t hi = page.cell_count();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (probe.compare(key_of(page, branch_layout(page, mid))) < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

PageId child_at(const Page& page, std::size_t index) {
  if (index >= page.cell_count()) return page.right_child();
  return load_u32_le(page.data() + branch_layout(page, index).offset);
}

Separator separator_at(const Page& page, std::size_t index) {
  if (index >= page.cell_count()) {
    unreachable(fmt::format("branch_node::separator_at: index {} out of bounds for {} cells",
                            index, page.cell_count()));
  }
  const BranchCellLayout c = branch_layout(page, index);
  return Separator{load_u32_le(page.data() + c.offset), key_of(page, c)};
}

void set_child_at(Page& page, std::size_t index, PageId child) {
  if (index >= page.cell_count()) {
    page.set_right_child(child);
    return;
  }
  store_u32_le(page.data() + branch_layout(page, index).offset, child);
}

bool insert_separator(Page& page, std::size_t index, PageId left, Bytes key, PageId right) {
  const std::size_t size = cell_size(key);
  if (page.free_space() < size + kSlotSize) return false;
  // Free space also counts holes left by deleted cells, so the total can suffice while the gap
  // does not; compaction joins the holes to the gap.
  if (page::detail::contiguous_gap(page) < size) {
    compact_cells(page);
    if (page::detail::contiguous_gap(page) < size) {
      unreachable("insert_separator: checked cell and slot space");
    }
  }
  const std::size_t old_count = page.cell_count();
  const std::size_t at = index < old_count ? index : old_count;
  write_cell(page::detail::reserve_cell(page, at, size), left, key);
  // The pointer after the new cell still names the old child. Inserting at 1 among 2 cells
  // overwrites the child of cell 2; inserting at 2 overwrites right_child.
  set_child_at(page, at + 1, right);  // at + 1 == new cell_count selects right_child
  return true;
}

void delete_cell_at(Page& page, std::size_t index) {
  if (index >= page.cell_count()) unreachable("delete_cell_at: index out of bounds");
  // The size is read through the slot before remove_slot overwrites it.
  page::detail::remove_slot(page, index, branch_layout(page, index).size());
}

void compact_cells(Page& page) { page::detail::compact(page, page::detail::CellForm::Branch); }

}  // namespace orvanta::branch_node
