// SQ8 scalar quantisation (layer ann): one byte per vector component, with a
// per-dimension minimum and scale. The approximate value of a code is
// fma(f32(code), scales[j], mins[j]) in f32.
//
// Invariants (palix_validate_sq8): dim > 0; dim minimums and scales; codes a
// multiple of dim with a u32 point count; minimums finite; scales finite and
// positive; every reconstruction finite with magnitude at most B(dim).
// Codes, minimums and scales are wiped before release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ann/palix_error.h"
#include "common/result.h"
#include "common/wiping_vector.h"

namespace orvanta::ann {

struct PointStore;

struct Sq8Codes {
  WipingVector<std::uint8_t> codes;  // n x dim, row-major; empty for the placeholder
  WipingVector<float> mins;          // per dimension
  WipingVector<float> scales;        // per dimension, finite and > 0
  std::size_t dim = 0;

  std::span<const std::uint8_t> row(std::size_t i) const noexcept {
    return {codes.data() + i * dim, dim};
  }
};

// Trains on the store's vectors and encodes every point. Every record it
// returns passes palix_validate_sq8.
Sq8Codes sq8_train_encode(const PointStore& store);

// No codes, minimums 0, scales 1, validated.
Result<Sq8Codes, PalixError> sq8_placeholder(std::size_t dim);

// Takes the three sequences over; on failure they are released (wiped).
Result<Sq8Codes, PalixError> palix_validate_sq8(WipingVector<std::uint8_t> codes,
                                                WipingVector<float> mins,
                                                WipingVector<float> scales, std::size_t dim);

// The shape checks of the validation (dimension, lengths, divisibility, u32
// point count) on sizes alone.
Result<void, PalixError> check_sq8_shape(std::size_t code_count, std::size_t mins_count,
                                         std::size_t scales_count, std::size_t dim);

}  // namespace orvanta::ann
