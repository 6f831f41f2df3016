#include "mem/embedding_checks.h"

#include <fmt/core.h>

#include <cmath>
#include <string>

#include "mem/regions/regions.h"

namespace orvanta::mem {

Result<void, MemoryError> validate_embedding(std::string_view region, std::uint16_t dim,
                                             std::span<const float> vector,
                                             std::string_view label) {
  if (vector.size() != dim)
    return std::unexpected(dimension_mismatch(std::string(region), dim, vector.size()));
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i]))
      return std::unexpected(
          invalid(fmt::format("{} embedding for region '{}' has a non-finite component at index {}",
                              label, region, i)));
  }
  return {};
}

}  // namespace orvanta::mem
