/*
 * Checks the gate that vector data passes on its way into a PointStore: shape, size of values,
 * attribute column lengths, and the limit on point count. It then covers the accessors and the
 * norms kept for the cosine metric. Expected messages are built with shortest_text, so numbers
 * inside them must match to the last digit.
 */
#include "ann/point_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ann/build_params.h"
#include "ann_test_support.h"
#include "common/float_text.h"

namespace orvanta::ann {
namespace {

using testing::outcome;

// The largest f32 not above B(dim), and the next one up.
float largest_within(std::size_t dim) {
  // The bound is a double, and the cast to float may round it up past the limit. The loop then
  // steps down one float at a time, comparing in double so that the excess is not rounded away.
  float x = static_cast<float>(dimension_bound(dim));
  while (static_cast<double>(x) > dimension_bound(dim)) x = std::nextafter(x, 0.0f);
  return x;
}

TEST(PointStore, ValidationChecksInOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float b4 = largest_within(4);
  // The very next float after the largest accepted one, so the two together pin the limit exactly.
  const float above4 = std::nextafter(b4, inf);
  struct Case {
    const char* name;
    WipingVector<float> vectors;
    std::size_t dim;
    AttributeColumns attributes;
    std::string expected;
  };
  const std::string bound4 = shortest_text(dimension_bound(4));
  // Order matters where a row has two faults. Dimension 0 is refused before the length is tested
  // for divisibility by it. In "values before columns" the column has one entry for two points,
  // yet the NaN is reported. In "first bad column" columns 1 and 2 are both too short, and the
  // lower one is named. The flat index counts across points: 5 is the second coordinate of point
  // 1.
  Case cases[] = {
      {"dim 0 before length", {1, 2, 3}, 0, {}, "InvalidInput(\"vector dimension must be greater than zero\")"},
      {"length", {1, 2, 3}, 2, {}, "InvalidInput(\"vector data length 3 must be divisible by dimension 2\")"},
      {"empty store", {}, 4, {}, "ok"},
      {"bound itself", {b4, -b4, -0.0f, 0}, 4, {}, "ok"},
      {"above bound", {0, 0, 0, 0, 0, above4, 0, 0}, 4, {},
       "InvalidInput(\"vector value at flat index 5 must be finite with absolute magnitude at "
       "most " + bound4 + " for dimension 4, got " + shortest_text(above4) + "\")"},
      {"NaN", {0, nan, 0, 0}, 4, {},
       "InvalidInput(\"vector value at flat index 1 must be finite with absolute magnitude at "
       "most " + bound4 + " for dimension 4, got NaN\")"},
      {"negative infinity", {-inf}, 1, {},
       "InvalidInput(\"vector value at flat index 0 must be finite with absolute magnitude at "
       "most 6521908718298356000 for dimension 1, got -inf\")"},
      {"values before columns", {nan, 0}, 1, {{1}},
       "InvalidInput(\"vector value at flat index 0 must be finite with absolute magnitude at "
       "most 6521908718298356000 for dimension 1, got NaN\")"},
      {"first bad column", {1, 2}, 1, {{1, 2}, {1}, {}},
       "InvalidInput(\"attribute column 1 length 1 must equal point count 2\")"},
      {"no columns", {1, 2}, 1, {}, "ok"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(outcome(palix_validate_vectors(std::move(c.vectors), c.dim, std::move(c.attributes))),
              c.expected)
        << c.name;
  }
  // The bound shrinks as the dimension grows. This one is the dimension 1 bound,
  // 6521908718298356000, divided by about 1.414, the square root of 2.
  EXPECT_EQ(shortest_text(dimension_bound(2)), "4611685880988432400");
}

TEST(PointStore, PointCountBeyondU32IsOverflowEvenWithValidValues) {
  // The shape check takes a value count and a dimension, not the data, so 2^32 points can be tried
  // without allocating them.
  EXPECT_EQ(outcome(check_vector_shape(4294967296ULL, 1)),
            "Overflow(\"point count exceeds the u32 identifier space\")");
  EXPECT_EQ(outcome(check_vector_shape(2 * 4294967296ULL, 2)),
            "Overflow(\"point count exceeds the u32 identifier space\")");
  // 2^32 - 1 points is the largest count accepted.
  EXPECT_EQ(check_vector_shape(4294967295ULL, 1).value(), 4294967295ULL);
}

TEST(PointStore, FiniteCheckUsesItsLabel) {
  const std::vector<float> v{0.0f};
  EXPECT_EQ(outcome(palix_check_finite_values(v, 0, "query")),
            "InvalidInput(\"query dimension must be greater than zero\")");
}

TEST(PointStore, AccessorsAndDistinctCounts) {
  auto store = palix_validate_vectors({1, 2, 3, 4, 5, 6}, 2, {{7, 7, 9}, {1, 2, 3}}).value();
  EXPECT_EQ(store.len, 3u);
  // Rows are stored one after another: coordinate 1 of point 2 is flat index 2 * 2 + 1 = 5, which
  // holds 6. The attribute accessor below takes the position first, then the point.
  EXPECT_EQ(store.vector(2)[1], 6.0f);
  EXPECT_EQ(store.attribute(0, 2), 9u);
  EXPECT_EQ(attribute_distinct_count(store, 0), 2u);
  EXPECT_EQ(attribute_distinct_count(store, 1), 3u);
}

TEST(PointStore, CosineNormCache) {
  const float s = std::sqrt(0.5f);
  auto store = palix_validate_vectors({0, 0, s, s, 1, 0}, 2, {}).value();
  // Other metrics succeed with an empty cache; it is not an error to ask.
  EXPECT_TRUE(exact_cosine_norms(store, kMetricL2).value().empty());
  EXPECT_TRUE(exact_cosine_norms(store, kMetricInner).value().empty());
  const auto norms = exact_cosine_norms(store, kMetricCosine).value();
  ASSERT_EQ(norms.size(), 3u);
  EXPECT_EQ(norms[0], 0.0);
  // The float s is a rounded square root, so this norm is merely close to 1. The zero vector and
  // (1, 0) come out exact.
  EXPECT_NEAR(norms[1], 1.0, 1e-7);
  EXPECT_EQ(norms[2], 1.0);

  // Squared norm 1.00009 passes, 1.0002 fails; the message prints the f64 sum.
  const float pass = static_cast<float>(std::sqrt(1.00009));
  const float fail = static_cast<float>(std::sqrt(1.0002));
  auto ok = palix_validate_vectors({pass}, 1, {}).value();
  EXPECT_TRUE(exact_cosine_norms(ok, kMetricCosine).has_value());
  auto bad = palix_validate_vectors({1, fail}, 1, {}).value();
  // Each factor is widened before multiplying. A float product would be rounded and print
  // different digits from the message.
  const double sq = static_cast<double>(fail) * static_cast<double>(fail);
  EXPECT_EQ(outcome(exact_cosine_norms(bad, kMetricCosine)),
            "InvalidFormat(\"cosine point 1 must be zero or unit-normalized, got squared norm " +
                shortest_text(sq) + "\")");
  auto quarter = palix_validate_vectors({0.5f, 0.25f}, 2, {}).value();
  // 0.25 + 0.0625 is exact in binary, so the text can be written out by hand.
  EXPECT_EQ(exact_cosine_norms(quarter, kMetricCosine).error().message,
            "cosine point 0 must be zero or unit-normalized, got squared norm 0.3125");
}

}  // namespace
}  // namespace orvanta::ann
