/*
 * Turns a build seed, a label and an index into a ChaCha key, then draws indices and permutations
 * from the resulting stream. The number and order of draws are part of the result, so a changed
 * rejection rule or loop order gives a different build from the same seed.
 */
#include "ann/construction_rng.h"

#include <bit>
#include <utility>

#include "common/internal_error.h"

namespace orvanta::ann {

std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t label, std::uint64_t index) noexcept {
  std::uint64_t x = (index ^ label) + seed + 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

std::array<std::uint32_t, 8> construction_key(std::uint64_t state) noexcept {
  std::array<std::uint32_t, 8> key{};
  for (auto& word : key) {
    state = state * 0x5851F42D4C957F2DULL + 0xA17654E46FBE17F3ULL;
    const auto xs = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto r = static_cast<int>(state >> 59);
    word = std::rotr(xs, r);
  }
  return key;
}

std::uint64_t ConstructionRng::uniform_index64(std::uint64_t n) {
  if (n == 0) unreachable("uniform index of an empty range");
  const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next64()) * n;
    if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
  }
}

std::uint32_t ConstructionRng::uniform_index32(std::uint32_t n) {
  if (n == 0) unreachable("uniform index of an empty range");
  // For n = 3 the shift is 30 and zone is 0xBFFFFFFF: exactly 2^30 draws lead to each of 0, 1 and
  // 2, and the remaining quarter is rejected.
  const std::uint32_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const std::uint64_t m = static_cast<std::uint64_t>(next32()) * n;
    if (static_cast<std::uint32_t>(m) <= zone) return static_cast<std::uint32_t>(m >> 32);
  }
}

void ConstructionRng::shuffle(std::span<std::uint32_t> list) {
  for (std::size_t i = list.size(); i-- > 1;) {
    // The bound includes i itself, so an element may stay in place. Lists of zero or one element
    // consume no draws.
    const std::uint64_t bound = static_cast<std::uint64_t>(i) + 1;
    const std::uint64_t k = bound <= 0xFFFFFFFFULL
                                ? uniform_index32(static_cast<std::uint32_t>(bound))
                                : uniform_index64(bound);
    std::swap(list[i], list[k]);
  }
}

}  // namespace orvanta::ann
