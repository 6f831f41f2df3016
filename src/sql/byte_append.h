// Appending fixed-width integers to a growing byte buffer, for the writers of
// the stored formats (row values little-endian, key items big-endian, schema
// rows little-endian). Fields go through the endian helpers, never struct casts.
//
// Layer: sql (encoding).
#pragma once

#include <cstdint>
#include <vector>

#include "common/endian.h"

namespace orvanta::sql {

inline void append_u16_le(std::vector<std::uint8_t>& out, std::uint16_t v) {
  std::uint8_t b[2];
  store_u16_le(b, v);
  out.insert(out.end(), b, b + 2);
}

inline void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  store_u32_le(b, v);
  out.insert(out.end(), b, b + 4);
}

inline void append_u64_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t b[8];
  store_u64_le(b, v);
  out.insert(out.end(), b, b + 8);
}

inline void append_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  store_u32_be(b, v);
  out.insert(out.end(), b, b + 4);
}

inline void append_u64_be(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t b[8];
  store_u64_be(b, v);
  out.insert(out.end(), b, b + 8);
}

}  // namespace orvanta::sql
