/*
 * Checks the SQ8 training and its validator against hand-worked records, an independent model of
 * the bounds, and exact error texts. Small stores go through sq8_train_encode, and the codes,
 * minimums and scales that come back are compared field by field, by bits where the sign of zero
 * matters. Several tests then move the trained record into validate_sq8, so training is held to
 * the same rules as decoding. The remaining tests hand the validator malformed records directly,
 * without training.
 */
#include "ann/sq8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "ann/point_store.h"
#include "ann_test_support.h"
#include "common/float_text.h"

namespace orvanta::ann {
namespace {

using testing::store_of;

// Folds both outcomes into one string, so a single comparison covers acceptance and the exact
// error. The arrays are moved out of the by-value copy, so a caller that moves its record in must
// finish reading it first.
std::string validate_sq8(Sq8Codes c) {
  const auto r =
      palix_validate_sq8(std::move(c.codes), std::move(c.mins), std::move(c.scales), c.dim);
  return r ? "ok" : r.error().debug();
}

TEST(Sq8Training, IntegralByteStoresAreKeptExactly) {
  const Sq8Codes c = sq8_train_encode(store_of({0, 17, 255, -0.0f, 3, 200}, 2));
  EXPECT_EQ(c.codes, (WipingVector<std::uint8_t>{0, 17, 255, 0, 3, 200}));
  EXPECT_EQ(c.mins, (WipingVector<float>{0, 0}));
  EXPECT_EQ(c.scales, (WipingVector<float>{1, 1}));
  // Each value replaces the -0.0 in dimension 1 and breaks byte mode its own way: a fraction, one
  // above 255, one below 0. Dimension 0 still spans 0 to 255, a step of 1, so the difference shows
  // in dimension 1: with 0.5 its step is (200 - 0.5) / 255, about 0.78.
  for (float odd : {0.5f, 256.0f, -1.0f}) {
    const Sq8Codes t = sq8_train_encode(store_of({0, 17, 255, odd, 3, 200}, 2));
    EXPECT_NE(t.scales, (WipingVector<float>{1, 1})) << odd;  // trained mode
  }
}

TEST(Sq8Training, ConstantDimensionAndRoundingTiesAwayFromZero) {
  // Dimension 0 constant 7.5; dimension 1 spans 0..510, so its step is 2: 1.0
  // and 5.0 lie exactly half a step past a code and round away from zero.
  const Sq8Codes c = sq8_train_encode(store_of({7.5f, 0, 7.5f, 510, 7.5f, 1, 7.5f, 5}, 2));
  EXPECT_EQ(c.mins, (WipingVector<float>{7.5f, 0}));
  // A spread of zero would give a step of zero, which validation refuses, so the constant
  // dimension takes scale 1 and code 0 throughout.
  EXPECT_EQ(c.scales, (WipingVector<float>{1, 2}));
  // 1.0 / 2 = 0.5 becomes 1 and 5.0 / 2 = 2.5 becomes 3; rounding halves to even would give 0 and
  // 2.
  EXPECT_EQ(c.codes, (WipingVector<std::uint8_t>{0, 0, 0, 255, 0, 1, 0, 3}));
}

// Bounds expected from a sorted copy of the sampled values of dimension 0.
std::pair<float, float> model_bounds(const std::vector<float>& values) {
  const std::size_t n = values.size();
  if (n < 200) {
    return {*std::min_element(values.begin(), values.end()),
            *std::max_element(values.begin(), values.end())};
  }
  const std::size_t m = std::min<std::size_t>(n, 10000);
  std::vector<float> sample;
  // Samples are spread evenly over the store: with n = 12345 and m = 10000, s = 9999 reads index
  // 12343.
  for (std::size_t s = 0; s < m; ++s) sample.push_back(values[std::min(n - 1, s * n / m)]);
  std::sort(sample.begin(), sample.end());
  // Cuts half a percent from each end: m = 200 gives ranks 1 and 198, m = 10000 gives ranks 50 and
  // 9949.
  const std::size_t a = m / 200;
  const std::size_t b = std::min(m - 1, std::max(a + 1, m - 1 - a));
  return {sample[a], sample[b]};
}

TEST(Sq8Training, BoundsAreExtremesBelow200PointsThenSampledQuantiles) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 10.0f);
  // The sizes sit on both sides of the 200-point switch, then at a sample that takes every point
  // and at one that skips some.
  for (std::size_t n : {199u, 200u, 10000u, 12345u}) {
    std::vector<float> values(n);
    for (auto& x : values) x = normal(rng);
    const Sq8Codes c = sq8_train_encode(store_of(values, 1));
    const auto [lo, hi] = model_bounds(values);
    EXPECT_EQ(c.mins[0], lo) << n;
    EXPECT_EQ(c.scales[0], static_cast<float>((double(hi) - double(lo)) / 255.0)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      // The divisor is the stored float scale, not the unrounded double step, because near a
      // rounding tie the two could give different codes.
      const double u = (double(values[i]) - double(lo)) / double(c.scales[0]);
      // Values outside the quantiles fall below 0 or above 255; the clamp must precede the cast,
      // since converting an out-of-range double to a byte is undefined.
      ASSERT_EQ(c.codes[i], static_cast<std::uint8_t>(std::clamp(std::round(u), 0.0, 255.0)));
    }
  }
  // 200 points: the second smallest and second largest, and the extreme values
  // outside them clamp to 0 and 255.
  std::vector<float> values;
  // The values run from 0.5 to 199.5 and the step is about 0.773, so the last one lies about 256.3
  // steps above the minimum before clamping.
  for (int i = 0; i < 200; ++i) values.push_back(static_cast<float>(i) + 0.5f);
  const Sq8Codes c = sq8_train_encode(store_of(values, 1));
  EXPECT_EQ(c.mins[0], 1.5f);
  EXPECT_EQ(c.scales[0], static_cast<float>((198.5 - 1.5) / 255.0));
  EXPECT_EQ(c.codes[0], 0);
  EXPECT_EQ(c.codes[199], 255);
}

TEST(Sq8Training, QuantilesOrderNegativeZeroBeforePositiveZero) {
  // 200 points, one -0.0 and 199 +0.0 then ordered: rank 1 is +0.0.
  std::vector<float> values(200, 0.0f);
  values[5] = -0.0f;
  // The -1.0 takes rank 0, which leaves the single -0.0 at rank 1, the lower bound, if it sorts
  // before the 198 values of +0.0.
  values[6] = -1.0f;
  const Sq8Codes c = sq8_train_encode(store_of(values, 1));
  // Compared by bits, because -0.0 and +0.0 are equal as floats.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(c.mins[0]), std::bit_cast<std::uint32_t>(-0.0f));
}

// Every trained record must decode again: random stores of many shapes,
// including components at the magnitude bound where rounding the step to
// nearest would push code 255 past it.
TEST(Sq8Training, EveryTrainedRecordPassesValidation) {
  std::mt19937_64 rng(99);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t dim = 1 + rng() % 70;
    // Every tenth trial may reach 600 points and so the sampled quantiles; the others stay at 60
    // or fewer and use the extremes.
    const std::size_t n = 1 + rng() % (trial % 10 == 0 ? 600 : 60);
    const double bound = dimension_bound(dim);
    // Narrowing to float may round up past the bound, so the loop below steps back until the value
    // is within it.
    float top = static_cast<float>(bound);
    while (double(top) > bound) top = std::nextafter(top, 0.0f);
    std::vector<float> values(n * dim);
    for (auto& x : values) {
      switch (rng() % 5) {
        case 0: x = top; break;
        case 1: x = -top; break;
        case 2: x = std::nextafter(top, 0.0f) * ((rng() & 1) ? 1.0f : -1.0f); break;
        // Multiples of 2^-140 up to 500 in magnitude are subnormal or zero, which exercises steps
        // close to underflow.
        case 3: x = std::ldexp(static_cast<float>(rng() % 1000) - 500.0f, -140); break;
        default: x = static_cast<float>(static_cast<double>(rng() % 2001) / 1000.0 - 1.0) * top;
      }
    }
    Sq8Codes c = sq8_train_encode(store_of(values, dim));
    ASSERT_EQ(validate_sq8(std::move(c)), "ok") << "trial " << trial << " dim " << dim << " n " << n;
  }
}

TEST(Sq8Training, StoreAtTheBoundBuildsADecodableRecord) {
  // 20001 points of dimension 64, component 0 the largest f32 not above B(64)
  // in the first half and its negation in the rest: the step rounded to
  // nearest reconstructs code 255 above B.
  const float top = std::bit_cast<float>(0x5D3504F2u);
  // These two assertions pin the literal as the last float within the bound; the step checks below
  // depend on being at that edge.
  ASSERT_LE(double(top), dimension_bound(64));
  ASSERT_GT(double(std::nextafter(top, 1e30f)), dimension_bound(64));
  const std::size_t n = 20001, dim = 64;
  std::vector<float> values(n * dim, 0.25f);
  // Each sign fills about half the store, so trimming the ends still leaves -top and top as the
  // bounds.
  for (std::size_t i = 0; i < n; ++i) values[i * dim] = i < n / 2 ? top : -top;
  Sq8Codes c = sq8_train_encode(store_of(values, dim));
  const float nearest = static_cast<float>((double(top) - double(-top)) / 255.0);
  EXPECT_LT(c.scales[0], nearest);
  EXPECT_EQ(c.scales[0], std::nextafter(nearest, 0.0f));  // one step sufficed here
  // A fused multiply-add rounds once, so this tests the decoded value of code 255 itself.
  EXPECT_LE(double(std::fma(255.0f, c.scales[0], c.mins[0])), dimension_bound(64));
  EXPECT_EQ(c.scales[1], 1.0f);  // ordinary dimensions unchanged
  EXPECT_EQ(validate_sq8(std::move(c)), "ok");
}

TEST(Sq8Training, SubnormalSpreadNeverYieldsAZeroScale) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  Sq8Codes c = sq8_train_encode(store_of({0.0f, 0.5f, tiny, 0.5f}, 2));
  // The spread is one smallest subnormal, and dividing it by 255 rounds to zero as a float; the
  // scale must stay at that smallest positive value, which puts the second point at code 1.
  EXPECT_EQ(c.scales[0], tiny);
  EXPECT_EQ(c.codes[2], 1);
  EXPECT_EQ(validate_sq8(std::move(c)), "ok");
}

TEST(Sq8Validation, ChecksInOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string b1 = shortest_text(dimension_bound(1));
  struct Case {
    const char* name;
    Sq8Codes input;
    std::string expected;
  };
  // Where one input breaks two rules, the expected text fixes which is reported first: an infinite
  // minimum in dimension 1 wins over a zero scale in dimension 0. Empty code arrays are divisible
  // by every nonzero dimension, so those cases get as far as the minimums and scales.
  Case cases[] = {
      {"valid", {{0, 255, 3, 4}, {-1, 0}, {0.5f, 2}, 2}, "ok"},
      {"dim 0", {{}, {}, {}, 0}, "InvalidFormat(\"SQ8 dimension must be greater than zero\")"},
      {"lengths", {{}, {0}, {1, 1}, 2},
       "InvalidFormat(\"SQ8 mins/scales lengths (1/2) must equal dimension 2\")"},
      {"code length", {{1, 2, 3}, {0, 0}, {1, 1}, 2},
       "InvalidFormat(\"SQ8 code length 3 must be divisible by dimension 2\")"},
      {"minimums before scales", {{}, {0, inf}, {0, 1}, 2},
       "InvalidFormat(\"SQ8 minimum for dimension 1 is not finite\")"},
      {"zero scale", {{}, {0, 0}, {1, 0}, 2},
       "InvalidFormat(\"SQ8 scale for dimension 1 must be finite and positive, got 0\")"},
      {"negative zero scale", {{}, {0}, {-0.0f}, 1},
       "InvalidFormat(\"SQ8 scale for dimension 0 must be finite and positive, got -0\")"},
      {"NaN scale", {{}, {0}, {nan}, 1},
       "InvalidFormat(\"SQ8 scale for dimension 0 must be finite and positive, got NaN\")"},
      {"reconstruction beyond bound", {{0, 255}, {6e18f}, {1e17f}, 1},
       "InvalidFormat(\"SQ8 reconstructed value at flat index 1 must remain finite with absolute "
       "magnitude at most " + b1 + " for dimension 1, got " +
           shortest_text(double(1e17f) * 255.0 + double(6e18f)) + "\")"},
      {"minimum beyond bound", {{0}, {-7e18f}, {1}, 1},
       "InvalidFormat(\"SQ8 reconstructed value at flat index 0 must remain finite with absolute "
       "magnitude at most " + b1 + " for dimension 1, got " + shortest_text(double(-7e18f)) + "\")"},
  };
  for (auto& c : cases) EXPECT_EQ(validate_sq8(std::move(c.input)), c.expected) << c.name;
  // The shape check takes only lengths, so the limit is tested without allocating 8 GiB: 2^33
  // codes of dimension 2 are 2^32 points, one too many, while 2^32 - 1 points pass.
  const auto overflow = check_sq8_shape(2 * 4294967296ULL, 2, 2, 2);
  EXPECT_EQ(overflow.error().debug(), "Overflow(\"SQ8 point count exceeds the u32 identifier space\")");
  EXPECT_TRUE(check_sq8_shape(2 * 4294967295ULL, 2, 2, 2).has_value());
}

TEST(Sq8Validation, Placeholder) {
  // A placeholder carries no codes, yet keeps one minimum and one positive scale per dimension.
  const Sq8Codes p = sq8_placeholder(3).value();
  EXPECT_TRUE(p.codes.empty());
  EXPECT_EQ(p.mins, (WipingVector<float>{0, 0, 0}));
  EXPECT_EQ(p.scales, (WipingVector<float>{1, 1, 1}));
  EXPECT_EQ(p.dim, 3u);
  EXPECT_EQ(sq8_placeholder(0).error().debug(),
            "InvalidFormat(\"SQ8 dimension must be greater than zero\")");
}

}  // namespace
}  // namespace orvanta::ann
