/*
 * Turns float vectors into codes of one bit per dimension. binary_encode checks the flat buffer,
 * derives signs, word count and block size from the dimension alone, then has binary_encode_point
 * flip, transform and threshold each vector into its own slice of the word array. binary_metadata
 * builds the same description without codes, and palix_validate_binary_codes rebuilds a
 * BinaryCodes from arrays supplied by the caller. Allocation failures come back as overflow
 * errors.
 */
#include "ann/binary_codes.h"

#include <fmt/core.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "ann/chacha.h"
#include "ann/fallible_alloc.h"
#include "ann/point_store.h"
#include "common/float_text.h"
#include "common/internal_error.h"
#include "common/pool_handoff.h"

namespace orvanta::ann {

namespace {

constexpr std::string_view kLabel = "binary-code vector";

// The fixed key of the sign-flip stream: the ASCII text
// "orvantadb palix sign flips v0001" as little-endian words. Indexes persisted
// under one key are refused under another, so it never changes.
constexpr std::array<std::uint32_t, 8> kSignFlipKey = [] {
  constexpr char text[] = "orvantadb palix sign flips v0001";
  // 32 characters plus the terminating zero: exactly the eight 4-byte words of the key.
  static_assert(sizeof(text) == 33);
  std::array<std::uint32_t, 8> key{};
  for (std::size_t w = 0; w < 8; ++w) {
    for (std::size_t b = 0; b < 4; ++b) {
      key[w] |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[4 * w + b])) << (8 * b);
    }
  }
  return key;
}();

// In-place transform of each block on its own. Every pass replaces pairs that lie h apart by their
// sum and difference, and h doubles until it reaches `block`. With block 4, [1, 2, 3, 4] becomes
// [3, -1, 7, -1] after h = 1 and [10, -2, -4, 0] after h = 2. `block` must be a power of two
// dividing `dim`, or the pairs would run past the end of a block.
void walsh_hadamard_blocks(double* w, std::size_t dim, std::size_t block) {
  for (std::size_t base = 0; base < dim; base += block) {
    double* x = w + base;
    for (std::size_t h = 1; h < block; h *= 2) {
      for (std::size_t s = 0; s < block; s += 2 * h) {
        for (std::size_t j = 0; j < h; ++j) {
          const double a = x[s + j];
          const double b = x[s + j + h];
          x[s + j] = a + b;
          x[s + j + h] = a - b;
        }
      }
    }
  }
}

}  // namespace

// Rounds up without computing dim + 63, which could overflow: 64 gives 1, 65 gives 2 and 0 gives
// 0.
std::size_t binary_code_words(std::size_t dim) noexcept { return dim / 64 + (dim % 64 != 0); }

// Isolates the lowest set bit, which is the largest power of two dividing `dim`: 96 (binary
// 1100000) gives 32, an odd dimension gives 1 and 0 gives 0.
std::size_t binary_block_size(std::size_t dim) noexcept { return dim & (~dim + 1); }

Result<WipingVector<float>, PalixError> binary_sign_flips(std::size_t dim) {
  WipingVector<float> signs;
  const std::string reason = try_allocate([&] { signs.reserve(dim); });
  if (!reason.empty()) {
    return std::unexpected(
        PalixError::overflow(fmt::format("cannot allocate {} binary signs: {}", dim, reason)));
  }
  ChaChaStream stream(kSignFlipKey);
  for (std::size_t i = 0; i < dim; ++i) {
    // Each dimension uses up one whole 64-bit draw and keeps only its top bit. Changing the draw
    // size or the bit taken would change the signs, and codes made with different signs cannot be
    // compared.
    signs.push_back((stream.next64() >> 63) == 0 ? 1.0f : -1.0f);
  }
  return signs;
}

Result<void, PalixError> binary_encode_point(std::span<const float> vector,
                                             std::span<const float> signs, std::size_t block,
                                             std::span<std::uint64_t> code_out) {
  const std::size_t dim = vector.size();
  if (signs.size() != dim || code_out.size() != binary_code_words(dim) || block == 0 ||
      dim % block != 0) {
    unreachable("binary encoding shape does not match the vector");
  }
  WipingVector<double> w;
  const std::string reason = try_allocate([&] { w.reserve(dim); });
  if (!reason.empty()) {
    return std::unexpected(PalixError::overflow(fmt::format(
        "cannot allocate {}-dimension Walsh-Hadamard workspace: {}", dim, reason)));
  }
  for (std::size_t i = 0; i < dim; ++i) {
    w.push_back(static_cast<double>(vector[i]) * static_cast<double>(signs[i]));
  }
  // With block 1 the transform would change nothing, so an odd dimension gets the sign flips only.
  // No scaling follows, since a positive factor would not alter any sign.
  if (block > 1) walsh_hadamard_blocks(w.data(), dim, block);
  for (std::size_t i = 0; i < dim; ++i) {
    // Bits are only ever set here, never cleared, which is why `code_out` has to start at zero.
    // Zero counts as nonnegative, so the transformed [10, -2, -4, 0] sets bits 0 and 3 and gives
    // the word 9.
    if (w[i] >= 0.0) code_out[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  return {};
}

Result<BinaryCodes, PalixError> binary_encode(std::span<const float> data, std::size_t dim) {
  if (dim == 0) {
    return std::unexpected(
        PalixError::invalid_input(fmt::format("{} dimension must be greater than zero", kLabel)));
  }
  if (data.size() % dim != 0) {
    return std::unexpected(PalixError::invalid_input(fmt::format(
        "{} length {} must be divisible by dimension {}", kLabel, data.size(), dim)));
  }
  const std::size_t n = data.size() / dim;
  // Points are numbered with 32-bit identifiers, so a larger count is refused before any
  // allocation.
  if (n > 0xFFFFFFFFULL) {
    return std::unexpected(
        PalixError::overflow(fmt::format("{} point count exceeds the u32 identifier space", kLabel)));
  }
  ORV_CHECK(palix_check_finite_values(data, dim, kLabel));
  BinaryCodes out;
  out.signs = ORV_TRY(binary_sign_flips(dim));
  out.code_words = binary_code_words(dim);
  out.block = binary_block_size(dim);
  // Dividing the maximum tests the product without overflowing. For 1000 points of dimension 100,
  // code_words is 2 and 2000 words are needed.
  if (out.code_words != 0 && n > std::numeric_limits<std::size_t>::max() / out.code_words) {
    return std::unexpected(PalixError::overflow("binary-code shape overflows usize"));
  }
  const std::size_t word_count = n * out.code_words;
  const std::string reason = try_allocate([&] { out.words.resize(word_count); });
  if (!reason.empty()) {
    return std::unexpected(PalixError::overflow(
        fmt::format("cannot allocate {} binary-code words: {}", word_count, reason)));
  }

  // Point i writes only chunk i. On failure the others stop; the error of the
  // lowest failing point seen is reported.
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<std::pair<std::size_t, PalixError>> first_error;
  PoolHandoff handoff;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), handoff.hand([&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      // Relaxed order is enough, as the flag only saves work; the error itself is guarded by the
      // mutex.
      if (failed.load(std::memory_order_relaxed)) return;
      std::span<std::uint64_t> chunk(out.words.data() + i * out.code_words, out.code_words);
      auto r = binary_encode_point(data.subspan(i * dim, dim), out.signs, out.block, chunk);
      if (!r) {
        std::lock_guard lock(error_mutex);
        if (!first_error || i < first_error->first) first_error.emplace(i, std::move(r.error()));
        failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
  }));
  handoff.joined();
  // parallel_for has returned by now and no task is left writing, so the error is read without the
  // lock.
  if (first_error) return std::unexpected(std::move(first_error->second));
  return out;
}

Result<BinaryCodes, PalixError> binary_metadata(std::size_t dim) {
  if (dim == 0) {
    return std::unexpected(
        PalixError::invalid_input("binary-code dimension must be greater than zero"));
  }
  BinaryCodes out;
  out.signs = ORV_TRY(binary_sign_flips(dim));
  out.code_words = binary_code_words(dim);
  out.block = binary_block_size(dim);
  return out;
}

Result<BinaryCodes, PalixError> palix_validate_binary_codes(WipingVector<std::uint64_t> codes,
                                                            std::size_t code_words,
                                                            WipingVector<float> signs,
                                                            std::size_t block) {
  const std::size_t d = signs.size();
  if (d == 0) {
    return std::unexpected(
        PalixError::invalid_format("binary-code dimension must be greater than zero"));
  }
  const std::size_t expected_words = binary_code_words(d);
  // Since d is not 0, expected_words is at least 1, so passing this test also rules out a zero
  // divisor in the checks below.
  if (code_words != expected_words) {
    return std::unexpected(PalixError::invalid_format(fmt::format(
        "binary code_words {} must equal ceil({}/64) = {}", code_words, d, expected_words)));
  }
  if (codes.size() % code_words != 0) {
    return std::unexpected(PalixError::invalid_format(fmt::format(
        "binary code length {} must be divisible by code_words {}", codes.size(), code_words)));
  }
  if (codes.size() / code_words > 0xFFFFFFFFULL) {
    return std::unexpected(
        PalixError::overflow("binary-code point count exceeds the u32 identifier space"));
  }
  if (block == 0 || !std::has_single_bit(block) || d % block != 0) {
    return std::unexpected(PalixError::invalid_format(fmt::format(
        "binary block size {} must be a nonzero power of two dividing dimension {}", block, d)));
  }
  for (std::size_t j = 0; j < d; ++j) {
    // Bitwise, so that -0.0 and NaN fail like any other value.
    const auto bits = std::bit_cast<std::uint32_t>(signs[j]);
    if (bits != std::bit_cast<std::uint32_t>(1.0f) && bits != std::bit_cast<std::uint32_t>(-1.0f)) {
      return std::unexpected(PalixError::invalid_format(fmt::format(
          "binary sign for dimension {} must be -1 or 1, got {}", j, shortest_text(signs[j]))));
    }
  }
  // When d is a multiple of 64 the last word is fully used, and the mask below would come out as
  // all ones and refuse every set bit, so the check is skipped.
  if (d % 64 != 0) {
    // For d = 100 the last word uses bits 0 to 35, so the mask covers bits 36 to 63. The loop then
    // visits words 1, 3, 5 and so on, the last word of each point; with no codes it does not run.
    const std::uint64_t stray = ~((std::uint64_t{1} << (d % 64)) - 1);
    for (std::size_t last = code_words - 1; last < codes.size(); last += code_words) {
      if ((codes[last] & stray) != 0) {
        return std::unexpected(
            PalixError::invalid_format("binary code sets bits beyond the vector dimension"));
      }
    }
  }
  return BinaryCodes{std::move(codes), std::move(signs), code_words, block};
}

}  // namespace orvanta::ann
