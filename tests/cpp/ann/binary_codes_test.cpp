/*
 * Checks the binary codes of vectors, one bit per dimension, against a slow model that follows the
 * definition directly. The encoder's own sign flips are fed to that model, so a match proves the
 * transform and the bit layout, while the flips are tested separately. Other tests require equal
 * codes for any thread count and for a single query encoded with the signs and block of a build.
 * The last two pin the error texts and the order of checks, for encoding raw vectors and for
 * validating finished codes.
 */
#include "ann/binary_codes.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <limits>
#include <random>
#include <string>

#include "ann/point_store.h"
#include "common/float_text.h"

namespace orvanta::ann {
namespace {

// Code of v by the definition: sign flips, then each block multiplied by the
// unnormalised Sylvester-Hadamard matrix, H[i][j] = (-1)^popcount(i & j).
// Integer inputs keep every sum exact, so the order of additions cannot matter.
std::vector<std::uint64_t> model_code(const std::vector<float>& v, const WipingVector<float>& signs) {
  const std::size_t dim = v.size();
  // Keeps only the lowest set bit, which is the largest power of two that divides dim: 768 = 512 +
  // 256 gives 256, 100 = 64 + 32 + 4 gives 4, and an odd dimension gives 1.
  const std::size_t block = dim & (~dim + 1);
  // Rounds up to whole words, so 64 dimensions take one word and 65 take two. Bits past dim stay
  // zero because the loops below never reach them.
  std::vector<std::uint64_t> code((dim + 63) / 64, 0);
  for (std::size_t base = 0; base < dim; base += block) {
    for (std::size_t i = 0; i < block; ++i) {
      double sum = 0;
      for (std::size_t j = 0; j < block; ++j) {
        const double x = double(v[base + j]) * double(signs[base + j]);
        sum += (std::popcount(i & j) % 2 == 0) ? x : -x;
      }
      // A sum of exactly zero sets the bit, so the encoder must break ties the same way. Bit base
      // + i counts from the lowest bit of word 0: dimension 70 is bit 6 of word 1.
      if (sum >= 0.0) code[(base + i) / 64] |= std::uint64_t{1} << ((base + i) % 64);
    }
  }
  return code;
}

std::vector<float> random_integers(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Small whole numbers keep the sums exact: the largest block used here is 256, so no sum exceeds
  // 256 * 20 = 5120 in magnitude.
  std::uniform_int_distribution<int> value(-20, 20);
  std::vector<float> out(count);
  for (auto& x : out) x = static_cast<float>(value(rng));
  return out;
}

TEST(BinaryCodes, LayoutsFollowTheDimension) {
  struct Case {
    std::size_t dim, words, block;
  };
  // The dimensions cover whole words (768, 64), a partly filled last word (100, 96), one bit
  // spilling into a second word (65) and blocks of size 1 (101, 65, 1).
  for (const Case c : {Case{768, 12, 256}, Case{100, 2, 4}, Case{101, 2, 1}, Case{64, 1, 64},
                       Case{65, 2, 1}, Case{1, 1, 1}, Case{96, 2, 32}}) {
    const std::size_t n = 7;
    const auto data = random_integers(n * c.dim, static_cast<std::uint32_t>(c.dim));
    const BinaryCodes codes = binary_encode(data, c.dim).value();
    EXPECT_EQ(codes.code_words, c.words) << c.dim;
    EXPECT_EQ(codes.block, c.block) << c.dim;
    ASSERT_EQ(codes.words.size(), n * c.words);
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<float> v(data.begin() + i * c.dim, data.begin() + (i + 1) * c.dim);
      const auto expected = model_code(v, codes.signs);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), codes.code(i).begin())) << c.dim;
      // The unused high bits of the last word must be zero: for dimension 100 these are bits 36 to
      // 63 of the second word. A multiple of 64 has no spare bits, and the shift by 0 would then
      // wrongly demand an empty word.
      if (c.dim % 64 != 0) {
        EXPECT_EQ(codes.code(i).back() >> (c.dim % 64), 0u) << c.dim;
      }
    }
  }
}

// With dimension 5 the block is 1, so the transform leaves each value as it is and only the sign
// flip remains. The entries 0.0 and -0.0 set their bits under either flip, since negative zero
// also compares as >= 0.
TEST(BinaryCodes, OddDimensionIsTheSignPatternOfTheFlippedVector) {
  const std::vector<float> v{1.0f, -2.0f, 0.0f, -0.0f, 3.0f};
  const BinaryCodes codes = binary_encode(v, 5).value();
  std::uint64_t expected = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    if (double(v[i]) * double(codes.signs[i]) >= 0.0) expected |= std::uint64_t{1} << i;
  }
  EXPECT_EQ(codes.words[0], expected);
  // An all-zero vector sets every bit of the dimension.
  const BinaryCodes zero = binary_encode(std::vector<float>(100, 0.0f), 100).value();
  EXPECT_EQ(zero.words[0], ~0ULL);
  // Dimension 100 fills the first word and leaves 100 - 64 = 36 bits for the second, so even an
  // all-ones code must stop there.
  EXPECT_EQ(zero.words[1], (std::uint64_t{1} << 36) - 1);
}

TEST(BinaryCodes, SignFlipsArePrefixesOfOneStream) {
  const auto small = binary_sign_flips(10).value();
  const auto large = binary_sign_flips(1000).value();
  // The flips for a smaller dimension are the first ones of a larger dimension, so the value at a
  // position does not depend on the length asked for.
  EXPECT_TRUE(std::equal(small.begin(), small.end(), large.begin()));
  std::size_t negatives = 0;
  for (float s : large) {
    EXPECT_TRUE(s == 1.0f || s == -1.0f);
    negatives += s < 0;
  }
  // A loose balance check around the 500 negatives expected of fair flips. It cannot fail by
  // chance from run to run, because the stream is fixed, as the repeated call below confirms.
  EXPECT_GT(negatives, 400u);
  EXPECT_LT(negatives, 600u);
  EXPECT_EQ(binary_sign_flips(1000).value(), large);
}

TEST(BinaryCodes, QueryEncodingMatchesBuildAndThreadCountsAgree) {
  const std::size_t dim = 768, n = 300;
  const auto data = random_integers(n * dim, 5);
  // An arena of one thread makes the reference serial, and the wider arenas below must reproduce
  // its words exactly.
  const BinaryCodes one = [&] {
    tbb::task_arena arena(1);
    return arena.execute([&] { return binary_encode(data, dim).value(); });
  }();
  for (int threads : {2, 8}) {
    tbb::task_arena arena(threads);
    const BinaryCodes again = arena.execute([&] { return binary_encode(data, dim).value(); });
    EXPECT_EQ(again.words, one.words) << threads;
  }
  std::vector<std::uint64_t> query(one.code_words, 0);
  // The query must use the signs and block of the build, or its bits would not be comparable with
  // the stored codes. Point 17 starts at flat position 17 * 768 = 13056, and the output buffer has
  // to hold code_words words.
  ASSERT_TRUE(binary_encode_point(std::span(data).subspan(17 * dim, dim), one.signs, one.block,
                                  query).has_value());
  EXPECT_TRUE(std::equal(query.begin(), query.end(), one.code(17).begin()));
}

TEST(BinaryCodes, EncodeChecksInOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  auto outcome = [](const std::vector<float>& data, std::size_t dim) {
    const auto r = binary_encode(data, dim);
    return r ? std::string("ok") : r.error().debug();
  };
  EXPECT_EQ(outcome({1, 2}, 0),
            "InvalidInput(\"binary-code vector dimension must be greater than zero\")");
  EXPECT_EQ(outcome({1, 2, 3}, 2),
            "InvalidInput(\"binary-code vector length 3 must be divisible by dimension 2\")");
  // The bound is computed rather than written out, so this pins the wording and the reported
  // position but not the value of the limit.
  EXPECT_EQ(outcome({0, inf}, 1),
            "InvalidInput(\"binary-code vector value at flat index 1 must be finite with absolute "
            "magnitude at most " + shortest_text(dimension_bound(1)) + " for dimension 1, got inf\")");
  // No vectors at all is valid input as long as the dimension is not zero.
  EXPECT_EQ(outcome({}, 3), "ok");
  EXPECT_EQ(binary_metadata(0).error().debug(),
            "InvalidInput(\"binary-code dimension must be greater than zero\")");
  // Metadata carries the layout and the sign flips but no codes, which is what encoding a lone
  // query needs.
  const BinaryCodes meta = binary_metadata(100).value();
  EXPECT_TRUE(meta.words.empty());
  EXPECT_EQ(meta.code_words, 2u);
  EXPECT_EQ(meta.block, 4u);
  EXPECT_EQ(meta.signs, binary_sign_flips(100).value());
}

std::string validate_binary_codes(WipingVector<std::uint64_t> codes, std::size_t words,
                     WipingVector<float> signs, std::size_t block) {
  const auto r = palix_validate_binary_codes(std::move(codes), words, std::move(signs), block);
  return r ? "ok" : r.error().debug();
}

TEST(BinaryCodes, ValidationChecksInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const WipingVector<float> s64(64, 1.0f), s65(65, -1.0f), s3(3, 1.0f);
  struct Case {
    const char* name;
    WipingVector<std::uint64_t> codes;
    std::size_t words;
    WipingVector<float> signs;
    std::size_t block;
    const char* expected;
  };
  // Several rows break two rules at once to fix the order: three codes with two words each at
  // dimension 64 fail both the word count and the length, and the word count is reported. The
  // dimension is the number of signs, so 65 signs allow only bit 0 in every second word. That is
  // why a last word of 1 passes and one of 3 does not.
  Case cases[] = {
      {"d 64 full word", {~0ULL, ~0ULL}, 1, s64, 64, "ok"},
      {"d 65 bit 0 of second word", {~0ULL, 1}, 2, s65, 1, "ok"},
      {"no points", {}, 2, s65, 1, "ok"},
      {"no signs", {}, 1, {}, 1,
       "InvalidFormat(\"binary-code dimension must be greater than zero\")"},
      {"words before length", {1, 2, 3}, 2, s64, 64,
       "InvalidFormat(\"binary code_words 2 must equal ceil(64/64) = 1\")"},
      {"length", {1, 2, 3}, 2, s65, 1,
       "InvalidFormat(\"binary code length 3 must be divisible by code_words 2\")"},
      {"block 0", {}, 1, s64, 0,
       "InvalidFormat(\"binary block size 0 must be a nonzero power of two dividing dimension 64\")"},
      {"block 3", {}, 1, s64, 3,
       "InvalidFormat(\"binary block size 3 must be a nonzero power of two dividing dimension 64\")"},
      {"block 6", {}, 1, s64, 6,
       "InvalidFormat(\"binary block size 6 must be a nonzero power of two dividing dimension 64\")"},
      {"block 2 odd d", {}, 1, s3, 2,
       "InvalidFormat(\"binary block size 2 must be a nonzero power of two dividing dimension 3\")"},
      {"block d", {}, 1, s64, 64, "ok"},
      {"negative zero sign", {}, 1, {1, -1, -0.0f, 0.5f}, 1,
       "InvalidFormat(\"binary sign for dimension 2 must be -1 or 1, got -0\")"},
      {"half sign", {}, 1, {1, 0.5f}, 2,
       "InvalidFormat(\"binary sign for dimension 1 must be -1 or 1, got 0.5\")"},
      {"NaN sign", {}, 1, {nan}, 1,
       "InvalidFormat(\"binary sign for dimension 0 must be -1 or 1, got NaN\")"},
      {"stray bit", {~0ULL, 1, ~0ULL, 3}, 2, s65, 1,
       "InvalidFormat(\"binary code sets bits beyond the vector dimension\")"},
      {"stray top bit", {1ULL << 63}, 1, s3, 1,
       "InvalidFormat(\"binary code sets bits beyond the vector dimension\")"},
  };
  for (auto& c : cases) {
    // The arrays are moved out of the table, which is why it is not const and each row can be used
    // only once. The name is not moved and stays valid for the failure message.
    EXPECT_EQ(validate_binary_codes(std::move(c.codes), c.words, std::move(c.signs), c.block), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace orvanta::ann
