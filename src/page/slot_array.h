// Raw slot and cell-area operations common to leaf and branch pages.
//
// These know nothing of key order: they place raw cells (bytes in either cell
// layout of page/page_format.h) and leave the header from offset 30 on alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/secret_buffer.h"

namespace orvanta {
class Page;
}

namespace orvanta::page {

// Slot `index`: the body offset of that cell. An index of 4048 or more is an
// internal error.
std::uint16_t cell_offset(const Page& page, std::size_t index);

// Appends a raw cell just below cell_area_start with a new last slot, without
// compaction and without regard to key order. False, with the page unchanged,
// when the contiguous gap (less the new slot's 2 bytes) is smaller than the cell.
bool try_append_cell(Page& page, std::span<const std::uint8_t> cell);

// Resets cell_count, cell_area_start and free_space to those of an empty page
// and appends `cells` in order. A cell that does not fit is an internal error.
void rebuild_cells(Page& page, std::span<const SecretBuffer> cells);
void rebuild_cells(Page& page, std::span<const std::span<const std::uint8_t>> cells);

}  // namespace orvanta::page
