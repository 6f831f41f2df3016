// PointStore: the points of one palix index (layer ann). A point's id is its
// position, a u32 from 0 to n-1; everything else in the index refers to points
// by this id.
//
// Vectors are one row-major f32 buffer (point i is [i*dim, (i+1)*dim)) that is
// wiped before release; attribute columns are column-major u32 codes
// (attributes[j][i] is position j of point i) and are released plainly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ann/palix_error.h"
#include "common/result.h"
#include "common/wiping_vector.h"

namespace orvanta::ann {

using AttributeColumns = std::vector<std::vector<std::uint32_t>>;

struct PointStore {
  WipingVector<float> vectors;  // n x dim values, finite, |x| <= B(dim)
  AttributeColumns attributes;  // k columns of n values; k may be 0
  std::size_t dim = 0;          // at least 1
  std::size_t len = 0;          // n, below 2^32

  std::span<const float> vector(std::size_t i) const noexcept {
    return {vectors.data() + i * dim, dim};
  }
  // Both indexes must be in range (the caller's guarantee).
  std::uint32_t attribute(std::size_t column, std::size_t point) const;
};

// Largest magnitude a stored value may have: sqrt(f32::MAX / (dim x 8)) in f64.
// Keeps every squared-L2 sum of dimension dim finite in f32.
double dimension_bound(std::size_t dim) noexcept;

// Shape checks of a flat vector buffer of `length` values (dimension, then
// divisibility, then the u32 point count); returns n.
Result<std::size_t, PalixError> check_vector_shape(std::size_t length, std::size_t dim);

// Takes the buffers over; on failure they are released (the vectors wiped).
Result<PointStore, PalixError> palix_validate_vectors(WipingVector<float> vectors,
                                                      std::size_t dim,
                                                      AttributeColumns attributes);

// Every value finite with magnitude at most B(dim); `label` starts the messages.
Result<void, PalixError> palix_check_finite_values(std::span<const float> values,
                                                   std::size_t dim, std::string_view label);

std::size_t attribute_distinct_count(const PointStore& store, std::size_t column);

// Norm of every point for the cosine metric (byte 2), empty for the others.
// Points must be zero or unit length (squared norm within 0.0001 of 1).
Result<WipingVector<double>, PalixError> exact_cosine_norms(const PointStore& store,
                                                            std::uint8_t metric);

}  // namespace orvanta::ann
