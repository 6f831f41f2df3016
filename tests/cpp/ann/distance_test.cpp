/*
 * Checks the distance kernels, row normalization, Hamming distance and distance keys, mostly
 * against scalar models and hand-worked values. Floating-point sums depend on their order, so
 * model_l2 and model_dot replay the assignment of elements to lanes, the folding of the lanes and
 * the tail, and results are compared as bit patterns through bits(). Random inputs come from
 * generators with fixed seeds. Further tests pick values for which another order, or one more
 * rounding, changes the answer visibly. The wide L2 kernel is called only where
 * wide_l2_kernel_available() reports it.
 */
#include "ann/distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/internal_error.h"

namespace orvanta::ann {
namespace {

// Independent scalar models of the lane orders.
float model_l2(const std::vector<float>& a, const std::vector<float>& b, std::size_t lanes,
               bool fused) {
  // One partial sum per lane: element i goes to lane i % lanes, as in a vector register of that
  // width.
  std::vector<float> acc(lanes, 0.0f);
  const std::size_t n = a.size();
  // Only whole blocks go through the lanes; the rest is the tail. For n = 13, eight lanes give
  // full = 8 and four lanes give full = 12.
  const std::size_t full = n / lanes * lanes;
  for (std::size_t i = 0; i < full; ++i) {
    const float d = a[i] - b[i];
    float& s = acc[i % lanes];
    // The fused step rounds once per element. The other rounds the square first and the sum
    // second, which can change the last bit.
    if (fused) {
      s = std::fma(d, d, s);
    } else {
      const float p = d * d;
      s = p + s;
    }
  }
  float r;
  // Eight lanes fold the upper half onto the lower one before the four sums are paired. Every
  // other value of lanes takes the second branch, which reads acc[0] to acc[3]; the calls here
  // pass 4 or 8.
  if (lanes == 8) {
    float s[4];
    for (int k = 0; k < 4; ++k) s[k] = acc[k] + acc[k + 4];
    r = (s[0] + s[1]) + (s[2] + s[3]);
  } else {
    r = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  }
  // The tail joins the folded sum one element at a time, with multiply and add rounded separately
  // even when fused is set. For n < lanes this loop makes the whole result.
  for (std::size_t i = full; i < n; ++i) {
    const float e = a[i] - b[i];
    const float p = e * e;
    r = r + p;
  }
  return r;
}

// Each factor is widened before the multiplication. The product of two 24-bit significands needs
// at most 48 bits and so is exact in a double: only the additions round, and only their order
// matters.
double model_dot(const std::vector<float>& a, const std::vector<float>& b) {
  double lane[4] = {0, 0, 0, 0};
  const std::size_t full = a.size() / 4 * 4;
  for (std::size_t i = 0; i < full; ++i) lane[i % 4] += double(a[i]) * double(b[i]);
  // Lanes 0 and 2 are joined first, then 1 and 3, unlike model_l2, which pairs neighbouring lanes.
  // The two orders can differ in the last bit.
  double r = (lane[0] + lane[2]) + (lane[1] + lane[3]);
  for (std::size_t i = full; i < a.size(); ++i) r += double(a[i]) * double(b[i]);
  return r;
}

// Comparing patterns tells +0 from -0 and lets a NaN equal itself, neither of which == on floats
// does.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Batches interleave several rows in one kernel; each row must keep the
// one-row kernel's bits, whatever its place in the batch and the batch size.
TEST(DistanceKernels, RowBatchesGiveTheOneRowBits) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  std::uniform_int_distribution<int> exponent(-30, 30);
  // The lengths lie below, on and just past multiples of eight, so whole blocks and tails both
  // occur; the counts start at the empty batch.
  for (const std::size_t d : {1, 7, 8, 9, 16, 63, 128, 131}) {
    for (std::size_t count = 0; count <= 19; ++count) {
      std::vector<float> a(d);
      for (auto& x : a) x = value(rng);
      std::vector<std::vector<float>> rows(count, std::vector<float>(d));
      std::vector<const float*> ptrs;
      for (auto& r : rows) {
        for (auto& x : r) x = value(rng);
        ptrs.push_back(r.data());
      }
      // A squared distance cannot be negative, so a slot the kernel leaves unwritten still holds
      // -1 and fails the comparison.
      std::vector<float> out(count, -1.0f);
      palix_l2_squared_rows(a, ptrs, out);
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(bits(out[i]), bits(palix_l2_squared(a, rows[i])))
            << d << " " << count << " " << i;
      }
      // f64 sums of f32 products of like sizes rarely round: the dots take
      // values of spread exponents, so that the lanes' order shows.
      for (auto& x : a) x = std::ldexp(value(rng), exponent(rng));
      // The rows are overwritten in place and not resized, so the pointers gathered in ptrs stay
      // valid for the second batch.
      for (auto& r : rows)
        for (auto& x : r) x = std::ldexp(value(rng), exponent(rng));
      std::vector<double> dots(count, -1.0);
      palix_dot_rows(a, ptrs, dots);
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(bits(dots[i]), bits(model_dot(a, rows[i]))) << d << " " << count << " " << i;
        // With the line above, this ties the batch, the one-row kernel and the model to the same
        // bits.
        ASSERT_EQ(bits(dots[i]), bits(palix_dot(a, rows[i]))) << d << " " << count << " " << i;
      }
    }
  }
}

TEST(DistanceKernels, EveryKernelFollowsItsLaneOrderBitForBit) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  for (std::size_t d = 1; d <= 70; ++d) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> a(d), b(d);
      for (auto& x : a) x = value(rng);
      for (auto& x : b) x = value(rng);
      ASSERT_EQ(bits(palix_l2_squared_narrow(a, b)), bits(model_l2(a, b, 4, false))) << d;
      if (wide_l2_kernel_available()) {
        ASSERT_EQ(bits(palix_l2_squared_wide(a, b)), bits(model_l2(a, b, 8, true))) << d;
        // The general entry point must match the wide kernel where it is available and the narrow
        // one elsewhere, so the bits of an L2 distance can depend on the processor.
        ASSERT_EQ(bits(palix_l2_squared(a, b)), bits(palix_l2_squared_wide(a, b)));
      } else {
        ASSERT_EQ(bits(palix_l2_squared(a, b)), bits(palix_l2_squared_narrow(a, b)));
      }
      ASSERT_EQ(bits(palix_dot(a, b)), bits(model_dot(a, b))) << d;
      ASSERT_EQ(bits(palix_dot_plain(a, b)), bits(model_dot(a, b))) << d;
      // Cosine from its definition over three separate dot products.
      const double denom = std::sqrt(model_dot(a, a)) * std::sqrt(model_dot(b, b));
      // Rounding can carry the quotient just past 1 in magnitude, hence the clamp. All of it is
      // done in double, and the result is narrowed to float once, at the end.
      const double c = std::min(1.0, std::max(-1.0, model_dot(a, b) / denom));
      ASSERT_EQ(bits(cosine_distance(a, b)), bits(static_cast<float>(1.0 - c))) << d;
    }
  }
}

TEST(DistanceKernels, FusedWideKernelDiffersFromMultiplyThenAdd) {
  // Lane 0 first holds 2^-24; the next block adds (1 + 2^-12)^2 =
  // 1 + 2^-11 + 2^-24. Fused: exactly 1 + 2^-11 + 2^-23. Rounding the square
  // first gives 1 + 2^-11, and adding 2^-24 ties back to it.
  std::vector<float> a(16, 0.0f), zero(16, 0.0f);
  // Indices 0 and 8 both fall in lane 0, whether there are four lanes or eight, so each variant
  // adds the same two squares in the same order.
  a[0] = std::ldexp(1.0f, -12);
  a[8] = 1.0f + std::ldexp(1.0f, -12);
  const float unfused = 1.0f + std::ldexp(1.0f, -11);
  const float fused = unfused + std::ldexp(1.0f, -23);
  EXPECT_EQ(palix_l2_squared_narrow(a, zero), unfused);
  // Eight lanes without fusing give the narrow result, which shows that the difference comes from
  // the fused step and not from the lane count.
  EXPECT_EQ(model_l2(a, zero, 8, false), unfused);
  // The skip leaves the test here, so the two checks above run on every processor.
  if (!wide_l2_kernel_available()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
  EXPECT_EQ(palix_l2_squared_wide(a, zero), fused);
}

TEST(DistanceKernels, IntegerInputsAgreeAcrossKernelsAndTailsCount) {
  // Length 9: one wide block (or two narrow ones) plus a tail element.
  const std::vector<float> a{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<float> b{0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The squares of 1 to 9 sum to 285, and every partial sum is a small integer that a float holds
  // exactly, so neither order nor fusing matters. Losing the tail's 81 would give 204.
  EXPECT_EQ(palix_l2_squared_narrow(a, b), 285.0f);
  EXPECT_EQ(palix_l2_squared(a, b), 285.0f);
  EXPECT_EQ(palix_l2_squared(std::vector<float>{}, std::vector<float>{}), 0.0f);
}

TEST(DistanceKernels, DotUsesFourLanesNotARunningSum) {
  // Doubles near 1e20 are 16384 apart, so adding 1 to such a value leaves it unchanged. That makes
  // the order of additions visible.
  const float big = 1e20f;
  const double p[] = {double(big), 1.0, -double(big), 1.0, 0.5};
  std::vector<float> a{big, 1.0f, -big, 1.0f, 0.5f};
  std::vector<float> ones(5, 1.0f);
  // d = 4: (p0 + p2) + (p1 + p3) = 2, where a running sum gives 1.
  EXPECT_EQ(palix_dot(std::span(a).first(4), std::span(ones).first(4)), 2.0);
  EXPECT_EQ(((p[0] + p[1]) + p[2]) + p[3], 1.0);
  // d = 5: that sum plus the tail; d = 3: the plain tail sum from +0.
  EXPECT_EQ(palix_dot(a, ones), 2.5);
  // Without a whole block of four the elements are added in turn: the 1 is lost against 1e20, and
  // the result is 0.
  EXPECT_EQ(palix_dot(std::span(a).first(3), std::span(ones).first(3)), (0.0 + p[0]) + p[1] + p[2]);
}

TEST(DistanceKernels, InnerProductIsOneNegatedRunningSum) {
  EXPECT_EQ(inner_product_distance(std::vector<float>{1, 2}, std::vector<float>{3, 4}), -11.0f);
  const float empty = inner_product_distance(std::vector<float>{}, std::vector<float>{});
  // Simply negating an empty sum would give -0.0, and distance_key assigns the two zeros different
  // keys.
  EXPECT_EQ(bits(empty), bits(0.0f));  // +0.0, not -0.0
  // A running sum: (1e20 + 1) - 1e20 + 1 = 1, where four lanes would give 2.
  std::vector<float> a{1e20f, 1.0f, -1e20f, 1.0f};
  EXPECT_EQ(inner_product_distance(a, std::vector<float>(4, 1.0f)), -1.0f);
}

TEST(DistanceKernels, CosineCases) {
  const std::vector<float> zero{0, 0, 0};
  const std::vector<float> v{1, 2, 3};
  const std::vector<float> neg{-1, -2, -3};
  // A zero vector has no direction and the quotient would be 0 / 0; the distance is fixed at 1
  // instead.
  EXPECT_EQ(cosine_distance(zero, v), 1.0f);
  EXPECT_EQ(cosine_distance(zero, zero), 1.0f);
  // The quotient may miss 1 by a rounding error, which stays visible in a result near 0. Near 2,
  // in the next check, it vanishes when narrowed to float.
  EXPECT_NEAR(cosine_distance(v, v), 0.0f, 1e-7f);
  EXPECT_EQ(cosine_distance(v, neg), 2.0f);
  const std::vector<float> x{1, 0}, y{0, 1};
  EXPECT_EQ(cosine_distance(x, y), 1.0f);
  // Norms that understate |dot| are clamped to [0, 2].
  EXPECT_EQ(cosine_distance_with_norms(v, 1.0, v, 1.0), 0.0f);
  // The dot product is -14 over norms of 1, clamped to -1, so the distance is 1 - (-1) = 2.
  EXPECT_EQ(cosine_distance_with_norms(v, 1.0, neg, 1.0), 2.0f);
  // The norms passed in decide the result: a zero norm gives 1 although v itself is not zero.
  EXPECT_EQ(cosine_distance_with_norms(v, 0.0, v, 3.0), 1.0f);
  const double norm = std::sqrt(14.0);
  EXPECT_EQ(cosine_distance_with_norms(v, norm, v, norm), cosine_distance(v, v));
}

TEST(DistanceKernels, NormalizeRowsScalesNonZeroRowsOnly) {
  // Three rows of two: (3, 4) with norm 5, a zero row, and (-0, 5), whose negative zero must keep
  // its sign when scaled.
  std::vector<float> data{3, 4, 0, 0, -0.0f, 5};
  normalize_rows(data, 2);
  EXPECT_EQ(data[0], static_cast<float>(3.0 / 5.0));
  EXPECT_EQ(data[1], static_cast<float>(4.0 / 5.0));
  EXPECT_EQ(data[2], 0.0f);
  EXPECT_EQ(data[3], 0.0f);
  EXPECT_EQ(bits(data[4]), bits(-0.0f));
  EXPECT_EQ(data[5], 1.0f);
  // The norm of this row is NaN, and dividing by it would turn the 1 into NaN as well, so the row
  // has to stay unscaled.
  std::vector<float> nan_row{std::numeric_limits<float>::quiet_NaN(), 1.0f};
  normalize_rows(nan_row, 2);
  EXPECT_EQ(nan_row[1], 1.0f);
}

TEST(DistanceKernels, HammingCountsDifferingBits) {
  const std::vector<std::uint64_t> a{0x0123456789ABCDEFULL, 0, ~0ULL};
  std::vector<std::uint64_t> complement;
  for (auto w : a) complement.push_back(~w);
  EXPECT_EQ(hamming_distance(a, complement), 64u * 3);
  EXPECT_EQ(hamming_distance(a, a), 0u);
  // 1 and 2 are 01 and 10 in binary, so both low bits differ.
  EXPECT_EQ(hamming_distance(std::vector<std::uint64_t>{1}, std::vector<std::uint64_t>{2}), 2u);
}

TEST(DistanceKernels, LengthMismatchesAreInternalFaultsWithFixedTexts) {
  const std::vector<float> two{1, 2}, three{1, 2, 3};
  // Returns the fault's text without the common prefix, or "no fault" if the call returns
  // normally. An exception of another type is not caught and fails the test.
  auto text_of = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const InternalError& e) {
      return e.message.substr(kInternalErrorPrefix.size());
    }
    return "no fault";
  };
  EXPECT_EQ(text_of([&] { palix_l2_squared(two, three); }), "L2 vectors must have equal lengths");
  EXPECT_EQ(text_of([&] { inner_product_distance(two, three); }),
            "inner-product vectors must have equal lengths");
  EXPECT_EQ(text_of([&] { cosine_distance(two, three); }), "cosine vectors must have equal lengths");
  EXPECT_EQ(text_of([&] {
              hamming_distance(std::vector<std::uint64_t>{1}, std::vector<std::uint64_t>{});
            }),
            "binary codes must have equal lengths");
  // Five values cannot form rows of two. The zero dimension needs a check of its own, since a
  // remainder by zero is undefined.
  std::vector<float> data(5, 1.0f);
  EXPECT_EQ(text_of([&] { normalize_rows(data, 0); }),
            "normalization dimension must be greater than zero");
  EXPECT_EQ(text_of([&] { normalize_rows(data, 2); }),
            "normalized data length must be divisible by the dimension");
}

TEST(DistanceKey, OrdersAsTheIeeeTotalOrderAndInverts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Negating the NaN sets its sign bit, which places it below -inf, while the positive NaN comes
  // after +inf.
  const float ascending[] = {-nan, -inf, -1.0f, -std::numeric_limits<float>::denorm_min(),
                             -0.0f, 0.0f, std::numeric_limits<float>::denorm_min(), 1.0f, inf, nan};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(distance_key(ascending[i]), distance_key(ascending[i + 1])) << i;
  }
  for (float x : ascending) EXPECT_EQ(bits(distance_from_key(distance_key(x))), bits(x));
  // Non-negative floats get their sign bit flipped and negative ones all bits inverted, so the two
  // zeros land on adjacent keys, -0 first.
  EXPECT_EQ(distance_key(0.0f), 0x80000000u);
  EXPECT_EQ(distance_key(-0.0f), 0x7FFFFFFFu);
}

}  // namespace
}  // namespace orvanta::ann
