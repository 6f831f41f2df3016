/*
 * Fills a page's cell area by appending whole encoded cells, each taking the next slot. Order is
 * not checked, so callers must supply cells in key order.
 */
#include "page/slot_array.h"

#include <cstring>

#include "common/internal_error.h"
#include "page/cell_access.h"
#include "page/page.h"

namespace orvanta::page {

std::uint16_t cell_offset(const Page& page, std::size_t index) {
  return detail::read_slot(page, index);
}

bool try_append_cell(Page& page, std::span<const std::uint8_t> cell) {
  if (cell.size() > detail::contiguous_gap(page)) return false;
  std::uint8_t* dst = detail::reserve_cell(page, page.cell_count(), cell.size());
  // An empty span may have a null data pointer, which memcpy must not receive even for zero bytes.
  if (!cell.empty()) std::memcpy(dst, cell.data(), cell.size());
  return true;
}

void rebuild_cells(Page& page, std::span<const SecretBuffer> cells) {
  page.set_cell_count(0);
  page.set_cell_area_start(static_cast<std::uint16_t>(kPageBodySize));
  page.set_free_space(static_cast<std::uint16_t>(kPageUsableSpace));
  for (const SecretBuffer& cell : cells) {
    if (!try_append_cell(page, cell.span())) unreachable("rebuild_cells: cell data should fit");
  }
}

// The header is reset before the first append, and appends overwrite the old cell area, so these
// spans must not point into the page being rebuilt.
void rebuild_cells(Page& page, std::span<const std::span<const std::uint8_t>> cells) {
  page.set_cell_count(0);
  page.set_cell_area_start(static_cast<std::uint16_t>(kPageBodySize));
  page.set_free_space(static_cast<std::uint16_t>(kPageUsableSpace));
  for (const std::span<const std::uint8_t> cell : cells) {
    if (!try_append_cell(page, cell)) unreachable("rebuild_cells: cell data should fit");
  }
}

}  // namespace orvanta::page
