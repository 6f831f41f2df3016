// The vector distance operators: results bit for bit (expected bit patterns
// computed independently in binary64, element by element), degenerate inputs
// and errors.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "eval_test_util.h"
#include "sql/eval/operators.h"

namespace orvanta::sql::eval::test {
namespace {

std::uint64_t bits(const Result<Value, SqlError>& r) {
  EXPECT_TRUE(r.has_value() && r->is(TypeTag::Real)) << outcome(r);
  return r.has_value() && r->is(TypeTag::Real) ? std::bit_cast<std::uint64_t>(r->as_real()) : 0;
}

std::vector<float> ramp() {
  std::vector<float> v;
  for (int i = 0; i < 17; ++i) v.push_back(static_cast<float>(i * 0.37 - 5));
  return v;
}
std::vector<float> steps() {
  std::vector<float> v;
  for (int i = 0; i < 17; ++i) v.push_back(static_cast<float>((i * i % 7) * 0.3 - 1));
  return v;
}

TEST(VectorDistance, results_are_bit_exact) {
  struct Case {
    const char* name;
    std::vector<float> a, b;
    std::uint64_t l2, neg_inner, cosine;
  };
  const std::vector<Case> cases = {
      {"[1,2] vs [4,6]", {1, 2}, {4, 6}, 0x4014000000000000, 0xc030000000000000, 0x3f7fa13baf871300},
      {"tenths", {0.1f, 0.2f, 0.3f}, {0.3f, 0.2f, 0.1f}, 0x3fd21a1861d63852, 0xbfb99999acccccd0,
       0x3fd249249f58d0f6},
      {"wide magnitudes", {1e-3f, -2.5f, 3.75f, 1e20f}, {7.0f, 0.125f, -1e-20f, 3.0f}, 0x4415af1d80000000,
       0xc430435620000000, 0x3fe365729bab063f},
      {"seventeen elements", ramp(), steps(), 0x402425cf5812c3c1, 0xc02f68f5c23851ec, 0x3fdc61bf880002f0},
  };
  for (const Case& c : cases) {
    const Value a = Value::vector(c.a), b = Value::vector(c.b);
    EXPECT_EQ(bits(eval_vector_op(a, b, VectorMetric::L2)), c.l2) << c.name;
    EXPECT_EQ(bits(eval_vector_op(a, b, VectorMetric::NegInner)), c.neg_inner) << c.name;
    EXPECT_EQ(bits(eval_vector_op(a, b, VectorMetric::Cosine)), c.cosine) << c.name;
  }
}

// The shares of the cosine that callers compute once per vector, and the
// dots of several rows at once, give the operator's bits.
TEST(VectorDistance, cosine_parts_and_row_dots_give_the_operators_bits) {
  std::vector<std::vector<float>> rows;
  for (int r = 0; r < 11; ++r) {
    std::vector<float> v = r % 2 == 0 ? ramp() : steps();
    for (std::size_t i = 0; i < v.size(); ++i) v[i] *= static_cast<float>(1 + r * 0.013 * i);
    rows.push_back(std::move(v));
  }
  rows.push_back(std::vector<float>(17, 0.0f));  // zero norm: no distance
  const std::vector<float> q = steps();
  std::vector<const float*> pointers;
  for (const auto& row : rows) pointers.push_back(row.data());
  // Every count of rows, so that each grouping and the rest are used.
  for (std::size_t count = 0; count <= rows.size(); ++count) {
    std::vector<double> dots(count);
    vector_dots(std::span(pointers.data(), count), q, dots);
    for (std::size_t r = 0; r < count; ++r) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(dots[r]),
                std::bit_cast<std::uint64_t>(vector_dot(rows[r], q)))
          << count << " rows, row " << r;
      const auto operator_value = eval_vector_op(Value::vector(rows[r]), Value::vector(q),
                                                 VectorMetric::Cosine);
      ASSERT_TRUE(operator_value);
      const auto parts = cosine_distance(dots[r], vector_square_sum(rows[r]), vector_square_sum(q));
      ASSERT_EQ(parts.has_value(), !operator_value->is_null()) << r;
      if (parts) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*parts), bits(operator_value)) << r;
      }
    }
  }
}

// Rows of every length class (shorter than one block of eight, whole
// blocks, a tail) and of spread magnitudes, so that any change in the order
// of a row's additions shows in its bits; every count of rows, so that the
// groups of sixteen and the rest are both used.
TEST(VectorDistance, row_dots_keep_the_running_sum_of_every_row) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-40, 40);
  for (const std::size_t n : {3, 8, 17, 384}) {
    std::vector<std::vector<float>> rows(37, std::vector<float>(n));
    std::vector<const float*> pointers;
    for (auto& row : rows) {
      for (float& x : row) x = std::ldexp(value(rng), exponent(rng));
      pointers.push_back(row.data());
    }
    std::vector<float> q(n);
    for (float& x : q) x = std::ldexp(value(rng), exponent(rng));
    for (std::size_t count = 0; count <= rows.size(); ++count) {
      std::vector<double> dots(count, -1.0);
      vector_dots(std::span(pointers.data(), count), q, dots);
      for (std::size_t r = 0; r < count; ++r) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(dots[r]),
                  std::bit_cast<std::uint64_t>(vector_dot(rows[r], q)))
            << n << " elements, " << count << " rows, row " << r;
      }
    }
  }
}

TEST(VectorDistance, operators_degenerate_inputs_and_errors) {
  const Expr v12 = lit(Value::vector({1, 2})), v46 = lit(Value::vector({4, 6}));
  const Expr zero = lit(Value::vector({0, 0})), empty = lit(Value::vector({}));
  EXPECT_EQ(eval_text(bin(v12, Op::VectorL2, v46)), "REAL 5.0");
  EXPECT_EQ(eval_text(bin(v12, Op::VectorInner, lit(Value::vector({3, 4})))), "REAL -11.0");
  EXPECT_EQ(eval_text(bin(lit(Value::vector({1, 0})), Op::VectorCosine, lit(Value::vector({0, 1})))),
            "REAL 1.0");
  EXPECT_EQ(eval_text(bin(zero, Op::VectorCosine, v12)), "NULL");
  EXPECT_EQ(eval_text(bin(zero, Op::VectorL2, lit(Value::vector({3, 4})))), "REAL 5.0");
  EXPECT_EQ(eval_text(bin(empty, Op::VectorL2, empty)), "REAL 0.0");
  EXPECT_EQ(eval_text(bin(empty, Op::VectorCosine, empty)), "NULL");
  const auto neg_zero = eval_vector_op(Value::vector({}), Value::vector({}), VectorMetric::NegInner);
  ASSERT_TRUE(neg_zero.has_value());
  EXPECT_TRUE(std::signbit(neg_zero->as_real()));
  EXPECT_EQ(eval_text(bin(lit(Value::vector({1, 2, 3})), Op::VectorL2, lit(Value::vector({1, 2, 3, 4})))),
            "invalid value: vector dimension mismatch: 3 vs 4");
  EXPECT_EQ(eval_text(bin(v12, Op::VectorCosine, t("x"))), "type mismatch: expected VECTOR, got VECTOR(2) vs TEXT");
  EXPECT_EQ(eval_text(bin(v12, Op::VectorL2, null())), "NULL");
  const auto nan = eval_vector_op(Value::vector({NAN}), Value::vector({1}), VectorMetric::Cosine);
  ASSERT_TRUE(nan.has_value() && nan->is(TypeTag::Real));
  EXPECT_TRUE(std::isnan(nan->as_real()));
}

}  // namespace
}  // namespace orvanta::sql::eval::test
