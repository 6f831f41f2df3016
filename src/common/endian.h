// Little- and big-endian loads and stores for on-disk and wire formats. Formats
// are read and written through these, never by casting structs.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace orvanta {

inline std::uint16_t load_u16_le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32_le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64_le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(load_u32_le(p)) |
         (static_cast<std::uint64_t>(load_u32_le(p + 4)) << 32);
}
inline void store_u16_le(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// The wider stores are one store of the value in the wanted byte order (a
// byte loop is left as a loop by the compiler).
template <class T>
inline void store_ordered(std::uint8_t* p, T v, std::endian order) noexcept {
  if (order != std::endian::native) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}
inline void store_u32_le(std::uint8_t* p, std::uint32_t v) noexcept { store_ordered(p, v, std::endian::little); }
inline void store_u64_le(std::uint8_t* p, std::uint64_t v) noexcept { store_ordered(p, v, std::endian::little); }

inline std::uint16_t load_u16_be(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_u32_be(const std::uint8_t* p) noexcept {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline std::uint64_t load_u64_be(const std::uint8_t* p) noexcept {
  return (static_cast<std::uint64_t>(load_u32_be(p)) << 32) | load_u32_be(p + 4);
}
inline void store_u16_be(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store_u32_be(std::uint8_t* p, std::uint32_t v) noexcept { store_ordered(p, v, std::endian::big); }
inline void store_u64_be(std::uint8_t* p, std::uint64_t v) noexcept { store_ordered(p, v, std::endian::big); }

}  // namespace orvanta
