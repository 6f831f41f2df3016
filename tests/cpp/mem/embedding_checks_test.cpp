// Embedding validation tests components in blocks; it must name the same
// first non-finite component as a test of one component after another.
#include "mem/embedding_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvanta::mem::test {
namespace {

// The answer of the component-by-component road.
std::string one_by_one(std::span<const float> vector) {
  for (std::size_t i = 0; i < vector.size(); ++i)
    if (!std::isfinite(vector[i]))
      return "passage embedding for region 'r' has a non-finite component at index " +
             std::to_string(i);
  return "ok";
}

std::string checked(std::span<const float> vector) {
  auto result = validate_embedding("r", static_cast<std::uint16_t>(vector.size()), vector, "passage");
  return result ? "ok" : result.error().message();
}

TEST(EmbeddingChecks, BlockTestNamesTheFirstNonFiniteComponent) {
  using limits = std::numeric_limits<float>;
  // Finite values at the edges must pass: the largest, the smallest
  // subnormal, negative zero.
  const float finite[] = {limits::max(), -limits::max(), limits::denorm_min(), -0.0f, 1.5f};
  const float bad[] = {limits::quiet_NaN(), limits::infinity(), -limits::infinity(),
                       -limits::quiet_NaN()};
  for (std::size_t size : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 384u, 385u}) {
    for (float fill : finite) {
      std::vector<float> vector(size, fill);
      EXPECT_EQ(checked(vector), "ok") << size;
      for (std::size_t at = 0; at < size; ++at) {
        for (float wrong : bad) {
          std::vector<float> one = vector;
          one[at] = wrong;
          EXPECT_EQ(checked(one), one_by_one(one)) << size << " " << at;
          // A second bad component later: the first is still named.
          if (at + 1 < size) {
            one[size - 1] = limits::infinity();
            EXPECT_EQ(checked(one), one_by_one(one)) << size << " " << at;
          }
        }
      }
    }
  }
  EXPECT_EQ(checked({}), "ok");
}

}  // namespace
}  // namespace orvanta::mem::test
