#include "mem/embedding_checks.h"

#include <fmt/core.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "mem/regions/regions.h"

namespace orvanta::mem {
namespace {

// The index of the first component that is NaN or infinite, or the size.
// Blocks of 16 are tested without a branch per component (an exponent of
// all ones marks a non-finite float); the block that holds one is then
// searched in order.
std::size_t first_non_finite(std::span<const float> vector) {
  constexpr std::uint32_t kExponent = 0x7f800000u;
  constexpr std::size_t kBlock = 16;
  std::size_t at = 0;
  for (; at + kBlock <= vector.size(); at += kBlock) {
    std::uint32_t found = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
      found |= static_cast<std::uint32_t>(
          (std::bit_cast<std::uint32_t>(vector[at + i]) & kExponent) == kExponent);
    if (found != 0) break;
  }
  for (; at < vector.size(); ++at)
    if (!std::isfinite(vector[at])) return at;
  return vector.size();
}

}  // namespace

Result<void, MemoryError> validate_embedding(std::string_view region, std::uint16_t dim,
                                             std::span<const float> vector,
                                             std::string_view label) {
  if (vector.size() != dim)
    return std::unexpected(dimension_mismatch(std::string(region), dim, vector.size()));
  const std::size_t bad = first_non_finite(vector);
  if (bad == vector.size()) return {};
  return std::unexpected(
      invalid(fmt::format("{} embedding for region '{}' has a non-finite component at index {}",
                          label, region, bad)));
}

}  // namespace orvanta::mem
