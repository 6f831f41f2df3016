// Section-level view of segment images for tests: split an image into its
// frames, edit a payload, and frame it again with a fresh digest.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/blake3_hash.h"

namespace orvanta::vector::testing {

using Bytes = std::vector<std::uint8_t>;

// Length and digest are not kept here: frame() derives both from the payload, so a test can edit
// the payload freely.
struct Section {
  std::uint8_t tag;
  Bytes payload;
};

inline void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_f32(Bytes& out, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  put_u32(out, bits);
}
// The count comes first as eight bytes, so an empty list still takes 8 bytes and {0, 1} takes 16.
inline void put_u32_list(Bytes& out, const std::vector<std::uint32_t>& v) {
  put_u64(out, v.size());
  for (auto x : v) put_u32(out, x);
}
inline void put_f32_list(Bytes& out, const std::vector<float>& v) {
  put_u64(out, v.size());
  for (auto x : v) put_f32(out, x);
}
inline std::uint64_t get_u64(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  // Each byte is widened before the shift, because a promoted int cannot be shifted by 32 or more.
  // The caller ensures that eight bytes exist from `at`.
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}
inline void set_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline Bytes frame(const Section& s) {
  // Braces give one element holding the tag; parentheses would give `tag` zero bytes.
  Bytes out{s.tag};
  put_u64(out, s.payload.size());
  out.insert(out.end(), s.payload.begin(), s.payload.end());
  // The digest covers the payload alone, not the tag or the length.
  const auto d = blake3_hash(s.payload);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

inline Bytes join(const std::vector<Section>& sections) {
  Bytes out;
  for (const auto& s : sections) {
    const Bytes f = frame(s);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// The frames of a well-formed image.
inline std::vector<Section> split(const Bytes& image) {
  std::vector<Section> out;
  std::size_t at = 0;
  // Nothing is bounds-checked and the digest is skipped unverified. With a 40-byte payload in the
  // first frame, the next tag is at 9 + 40 + 32 = 81.
  while (at < image.size()) {
    const std::uint64_t len = get_u64(image, at + 1);
    out.push_back({image[at], Bytes(image.begin() + static_cast<std::ptrdiff_t>(at + 9),
                                    image.begin() + static_cast<std::ptrdiff_t>(at + 9 + len))});
    at += 9 + len + 32;
  }
  return out;
}

}  // namespace orvanta::vector::testing
