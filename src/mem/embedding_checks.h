// The check every vector entering the memory engine passes (query vectors,
// atom vectors of the write paths, stored vectors read back for MMR and
// re-embedding): the region's dimension and only finite components.
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"
#include "mem/memory_error.h"

namespace orvanta::mem {

// DimensionMismatch when the length differs from `dim`; otherwise "{label}
// embedding for region '{}' has a non-finite component at index {}" for the
// lowest NaN or infinite component. Zero vectors pass.
Result<void, MemoryError> validate_embedding(std::string_view region, std::uint16_t dim,
                                             std::span<const float> vector,
                                             std::string_view label);

}  // namespace orvanta::mem
