/*
 * Produces a deterministic stream of pseudo-random words from a 256-bit key with the ChaCha block
 * function. The stream keeps an input block holding key and counter; refill() encrypts four
 * successive counter values into a 64-word buffer, and next32 and next64 hand those words out in
 * order, refilling when it runs out.
 */
#include "ann/chacha.h"

#include <bit>

namespace orvanta::ann {

namespace {

constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u};

inline void quarter_round(ChaChaBlock& x, int a, int b, int c, int d) noexcept {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

ChaChaBlock chacha_block(const ChaChaBlock& input, int rounds) noexcept {
  ChaChaBlock x = input;
  // One pass does two rounds, first on columns and then on diagonals, so `rounds` should be even;
  // 12 makes six passes.
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

ChaChaStream::ChaChaStream(const std::array<std::uint32_t, 8>& key) noexcept {
  for (int i = 0; i < 4; ++i) input_[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) input_[4 + i] = key[i];
  for (int i = 12; i < 16; ++i) input_[i] = 0;
}

void ChaChaStream::refill() noexcept {
  for (int j = 0; j < 4; ++j) {
    const ChaChaBlock out = chacha_block(input_, 12);
    for (int i = 0; i < 16; ++i) buffer_[16 * j + i] = out[i];
    // 64-bit counter across words 12 (low) and 13 (high).
    if (++input_[12] == 0) ++input_[13];
  }
}

std::uint32_t ChaChaStream::next32() noexcept {
  if (index_ == 64) {
    refill();
    index_ = 0;
  }
  return buffer_[index_++];
}

std::uint64_t ChaChaStream::next64() noexcept {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  // A value may straddle two buffers: at index 63 the low half is read before refill() overwrites
  // it, and the high half is the first new word. No word is skipped, so the sequence does not
  // depend on buffer boundaries.
  if (index_ < 63) {
    lo = buffer_[index_];
    hi = buffer_[index_ + 1];
    index_ += 2;
  } else if (index_ == 63) {
    lo = buffer_[63];
    refill();
    hi = buffer_[0];
    index_ = 1;
  } else {
    refill();
    lo = buffer_[0];
    hi = buffer_[1];
    index_ = 2;
  }
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

}  // namespace orvanta::ann
