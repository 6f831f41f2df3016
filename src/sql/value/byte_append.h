// Appending fixed-width integers to a growing byte buffer, for the writers of
// the stored formats (row values little-endian, key items big-endian, schema
// rows little-endian). Fields go through the endian helpers, never struct casts.
//
// Layer: sql (encoding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/endian.h"

namespace orvanta::sql {

namespace byte_append_detail {

template <std::size_t N, auto Store, class T>
inline void append(std::vector<std::uint8_t>& out, T v) {
  std::uint8_t b[N];
  Store(b, v);
  out.insert(out.end(), b, b + N);
}

}  // namespace byte_append_detail

inline void append_u16_le(std::vector<std::uint8_t>& out, std::uint16_t v) {
  byte_append_detail::append<2, store_u16_le>(out, v);
}
inline void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  byte_append_detail::append<4, store_u32_le>(out, v);
}
inline void append_u64_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  byte_append_detail::append<8, store_u64_le>(out, v);
}
inline void append_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  byte_append_detail::append<4, store_u32_be>(out, v);
}
inline void append_u64_be(std::vector<std::uint8_t>& out, std::uint64_t v) {
  byte_append_detail::append<8, store_u64_be>(out, v);
}

}  // namespace orvanta::sql
