// Seeded construction random streams (layer ann): every random choice of a
// build comes from a ConstructionRng whose key derives from the build seed, an
// 8-byte stream label and an index, so results never depend on threads.
#pragma once

#include <cstdint>
#include <span>

#include "ann/chacha.h"

namespace orvanta::ann {

// Labels: ASCII letters, first letter in the most significant byte.
inline constexpr std::uint64_t kStreamLocal = 0x4C4F43414C000000ULL;    // "LOCAL"
inline constexpr std::uint64_t kStreamOverlay = 0x4F5645524C415900ULL;  // "OVERLAY"

// SplitMix64 finaliser of (index ^ label) + seed + golden ratio.
std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t label, std::uint64_t index) noexcept;

// The eight ChaCha key words expanded from a stream seed (PCG32 XSH RR outputs).
std::array<std::uint32_t, 8> construction_key(std::uint64_t stream_seed) noexcept;

class ConstructionRng {
 public:
  explicit ConstructionRng(std::uint64_t stream_seed) noexcept
      : stream_(construction_key(stream_seed)) {}

  std::uint32_t next32() noexcept { return stream_.next32(); }
  std::uint64_t next64() noexcept { return stream_.next64(); }
  unsigned read_index() const noexcept { return stream_.read_index(); }

  // Uniform in [0, n), n >= 1, by multiply-and-reject; rejected draws are
  // consumed.
  std::uint64_t uniform_index64(std::uint64_t n);
  std::uint32_t uniform_index32(std::uint32_t n);

  // Fisher-Yates from the back; the 32-bit draw whenever i + 1 fits in u32.
  void shuffle(std::span<std::uint32_t> list);

 private:
  ChaChaStream stream_;
};

}  // namespace orvanta::ann
