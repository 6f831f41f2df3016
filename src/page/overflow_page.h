// Overflow pages and overflow references.
//
// An overflow page (page_type 3) carries up to 8092 bytes of one value: a u32
// data length at body offset 64 and the data from offset 68 (layout in
// page/page_format.h). A value stored in a chain of such pages is referenced
// from its leaf cell by an OverflowRef, the cell's 8-byte value:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  first_page: id of the chain's first page
//        4     4  total_length: bytes of the whole value, at most 1 GiB
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/page_id.h"
#include "page/page_format.h"

namespace orvanta {
class Page;

struct OverflowRef {
  PageId first_page = 0;
  std::uint32_t total_length = 0;

  // Reads the first 8 bytes of a cell value; a shorter value is an internal
  // error (a checked body never holds one).
  static OverflowRef decode(std::span<const std::uint8_t> value);
  std::array<std::uint8_t, kOverflowRefSize> encode() const noexcept;
};

}  // namespace orvanta

namespace orvanta::overflow {

// The data of an overflow page, borrowed from it. A stored length above 8092
// is an internal error (the chain readers check it before they get here).
std::span<const std::uint8_t> page_data(const Page& page);

// Stores the data length and the data (at most 8092 bytes) of an overflow page.
void set_page_data(Page& page, std::span<const std::uint8_t> data);

}  // namespace orvanta::overflow
