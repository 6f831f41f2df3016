// Binary sign codes (layer ann): one bit per dimension, the sign pattern of a
// vector after a fixed rotation (random sign flips, then an unnormalised
// Walsh-Hadamard transform over blocks of `block` components).
//
// Bit layout: transformed component i is bit (i mod 64) of word i / 64 of the
// point's code, least significant bit first; set means >= 0. Bits at positions
// dim and above of the last word are always 0. Words and signs are wiped before
// release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ann/palix_error.h"
#include "common/result.h"
#include "common/wiping_vector.h"

namespace orvanta::ann {

struct BinaryCodes {
  WipingVector<std::uint64_t> words;  // n x code_words; empty in the metadata-only form
  WipingVector<float> signs;          // dim flips, each exactly +1 or -1
  std::size_t code_words = 0;         // ceil(dim / 64)
  std::size_t block = 0;              // largest power of two dividing dim

  std::span<const std::uint64_t> code(std::size_t i) const noexcept {
    return {words.data() + i * code_words, code_words};
  }
};

std::size_t binary_code_words(std::size_t dim) noexcept;
std::size_t binary_block_size(std::size_t dim) noexcept;

// The sign flips of a dimension: a prefix of one fixed ChaCha12 stream, so the
// flips of a smaller dimension begin those of any larger one.
Result<WipingVector<float>, PalixError> binary_sign_flips(std::size_t dim);

// Encodes one vector into `code_out` (code_words zeroed words).
Result<void, PalixError> binary_encode_point(std::span<const float> vector,
                                             std::span<const float> signs, std::size_t block,
                                             std::span<std::uint64_t> code_out);

// Validates a flat buffer of dim-value vectors and encodes every point on the
// shared pool; the result does not depend on the thread count.
Result<BinaryCodes, PalixError> binary_encode(std::span<const float> data, std::size_t dim);

// No words; signs, code_words and block of the dimension.
Result<BinaryCodes, PalixError> binary_metadata(std::size_t dim);

// Checks decoded arrays for consistency and packages them; consumes the codes
// and signs (released on failure).
Result<BinaryCodes, PalixError> palix_validate_binary_codes(WipingVector<std::uint64_t> codes,
                                                            std::size_t code_words,
                                                            WipingVector<float> signs,
                                                            std::size_t block);

}  // namespace orvanta::ann
