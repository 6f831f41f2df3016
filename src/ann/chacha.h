// The ChaCha block function and a buffered ChaCha12 word stream: the source of
// every random choice of a palix build and of the sign flips of binary codes.
//
// Input block layout (16 u32 words):
//   0-3   "expand 32-byte k"
//   4-11  key, little-endian words
//   12-13 64-bit block counter (low, high)
//   14-15 64-bit stream number (low, high)
#pragma once

#include <array>
#include <cstdint>

namespace orvanta::ann {

using ChaChaBlock = std::array<std::uint32_t, 16>;

// One block: `rounds` rounds (an even number; double rounds of four column and
// four diagonal quarter-rounds), each output word the final state word plus the
// input word.
ChaChaBlock chacha_block(const ChaChaBlock& input, int rounds) noexcept;

// ChaCha12 keystream consumed as u32 words, refilled four blocks (64 words) at
// a time; stream number 0, counter starting at 0.
class ChaChaStream {
 public:
  explicit ChaChaStream(const std::array<std::uint32_t, 8>& key) noexcept;

  std::uint32_t next32() noexcept;
  // Low half first; a draw starting at the last buffered word takes its high
  // half from the first word of the next refill.
  std::uint64_t next64() noexcept;

  // Position in the current buffer, 0..64 (64: empty, refilled on next draw).
  unsigned read_index() const noexcept { return index_; }

 private:
  void refill() noexcept;

  ChaChaBlock input_;
  std::array<std::uint32_t, 64> buffer_{};
  unsigned index_ = 64;
};

}  // namespace orvanta::ann
