/*
 * Converts an overflow reference to and from its 8-byte form, and reads or writes the
 * length-prefixed data of a single overflow page. Walking the chain is the caller's part: the
 * next-page link and total_length are not consulted when page data is accessed.
 */
#include "page/overflow_page.h"

#include <fmt/core.h>

#include <cstring>

#include "common/endian.h"
#include "common/internal_error.h"
#include "page/page.h"

namespace orvanta {

OverflowRef OverflowRef::decode(std::span<const std::uint8_t> value) {
  if (value.size() < kOverflowRefSize) unreachable("assertion failed: data.len() >= 8");
  // Both fields are little-endian: 05 00 00 00 10 27 00 00 gives page 5 and length 10000.
  return OverflowRef{load_u32_le(value.data()), load_u32_le(value.data() + 4)};
}

std::array<std::uint8_t, kOverflowRefSize> OverflowRef::encode() const noexcept {
  std::array<std::uint8_t, kOverflowRefSize> out;
  store_u32_le(out.data(), first_page);
  store_u32_le(out.data() + 4, total_length);
  return out;
}

}  // namespace orvanta

namespace orvanta::overflow {

std::span<const std::uint8_t> page_data(const Page& page) {
  const std::uint32_t length = load_u32_le(page.data() + kOverflowDataLengthOffset);
  // The length comes from the page's own bytes, so it is bounded before the span is formed; at the
  // limit, 68 + 8092 ends exactly at byte 8160.
  if (length > kOverflowPageCapacity) {
    unreachable(fmt::format("overflow page data length {} exceeds {}", length,
                            kOverflowPageCapacity));
  }
  return {page.data() + kOverflowDataOffset, length};
}

void set_page_data(Page& page, std::span<const std::uint8_t> data) {
  if (data.size() > kOverflowPageCapacity) {
    unreachable(fmt::format("overflow page data length {} exceeds {}", data.size(),
                            kOverflowPageCapacity));
  }
  store_u32_le(page.data() + kOverflowDataLengthOffset, static_cast<std::uint32_t>(data.size()));
  // Bytes beyond the new data keep their earlier contents; the stored length marks where the data
  // ends.
  if (!data.empty()) std::memcpy(page.data() + kOverflowDataOffset, data.data(), data.size());
}

}  // namespace orvanta::overflow
