// eval_vector_op: the three vector distances.
//
// Every element is widened to binary64 before any arithmetic and the sums run
// in element order from 0; the build forbids FMA contraction and fast-math,
// so a result is the same bit pattern on every machine.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>

#include <fmt/core.h>

#include "sql/eval/operators.h"

namespace orvanta::sql::eval {

double vector_dot(std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  double dot = 0.0;
  for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return dot;
}

namespace {

bool wide_dots_available() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

// The eight floats at `at` of eight rows, one row per register, turned into
// eight registers of one column each (lane r holds row r's element).
__attribute__((target("avx2"))) inline void transpose8(const float* const* rows, std::size_t at,
                                                      __m256 col[8]) {
  __m256 r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(rows[i] + at);
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  col[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  col[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  col[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  col[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  col[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  col[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  col[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  col[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// vector_dot of sixteen rows with `b`: lane r of a 512-bit register holds
// row r's running sum, which takes the products in element order with a
// separate multiply and add, exactly vector_dot's sequence (the product of
// two widened floats is exact), so every sum keeps its bits. Eight elements
// of eight rows are transposed at a time; two groups of eight keep two add
// chains in flight.
__attribute__((target("avx512f,avx2"))) void dots16(const float* const* rows, const float* b,
                                                   std::size_t n, double* out) {
  __m512d acc0 = _mm512_setzero_pd(), acc1 = _mm512_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 c0[8], c1[8];
    transpose8(rows, i, c0);
    transpose8(rows + 8, i, c1);
    for (int t = 0; t < 8; ++t) {
      const __m512d y = _mm512_set1_pd(static_cast<double>(b[i + t]));
      acc0 = _mm512_add_pd(acc0, _mm512_mul_pd(_mm512_maskz_cvtps_pd(0xFF, c0[t]), y));
      acc1 = _mm512_add_pd(acc1, _mm512_mul_pd(_mm512_maskz_cvtps_pd(0xFF, c1[t]), y));
    }
  }
  alignas(64) double lanes[16];
  _mm512_store_pd(lanes, acc0);
  _mm512_store_pd(lanes + 8, acc1);
  for (int r = 0; r < 16; ++r) {
    double d = lanes[r];
    for (std::size_t t = i; t < n; ++t)
      d += static_cast<double>(rows[r][t]) * static_cast<double>(b[t]);
    out[r] = d;
  }
}

}  // namespace

void vector_dots(std::span<const float* const> rows, std::span<const float> b,
                 std::span<double> out) noexcept {
  const std::size_t n = b.size();
  std::size_t r = 0;
  if (wide_dots_available()) {
    for (; r + 16 <= rows.size(); r += 16) dots16(rows.data() + r, b.data(), n, &out[r]);
  }
  // Four rows at a time: four independent sums, each the exact sequence of
  // vector_dot, so their latencies overlap and their bits stay the same.
  for (; r + 4 <= rows.size(); r += 4) {
    const float* r0 = rows[r];
    const float* r1 = rows[r + 1];
    const float* r2 = rows[r + 2];
    const float* r3 = rows[r + 3];
    double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double y = b[i];
      d0 += static_cast<double>(r0[i]) * y;
      d1 += static_cast<double>(r1[i]) * y;
      d2 += static_cast<double>(r2[i]) * y;
      d3 += static_cast<double>(r3[i]) * y;
    }
    out[r] = d0;
    out[r + 1] = d1;
    out[r + 2] = d2;
    out[r + 3] = d3;
  }
  for (; r < rows.size(); ++r) out[r] = vector_dot({rows[r], n}, b);
}

double vector_square_sum(std::span<const float> a) noexcept {
  double sum = 0.0;
  for (const float x : a) sum += static_cast<double>(x) * static_cast<double>(x);
  return sum;
}

std::optional<double> cosine_distance(double dot, double left_squares,
                                      double right_squares) noexcept {
  const double denominator = std::sqrt(right_squares) * std::sqrt(left_squares);
  if (denominator == 0.0) return std::nullopt;
  return 1.0 - dot / denominator;
}

std::optional<double> vector_distance(std::span<const float> a, std::span<const float> b,
                                      VectorMetric metric) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  switch (metric) {
    case VectorMetric::L2: {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
      }
      return std::sqrt(sum);
    }
    case VectorMetric::NegInner:
      return -vector_dot(a, b);
    case VectorMetric::Cosine:
      return cosine_distance(vector_dot(a, b), vector_square_sum(a.first(n)),
                             vector_square_sum(b.first(n)));
  }
  return std::nullopt;
}

Result<Value, SqlError> eval_vector_op(const Value& left, const Value& right, VectorMetric metric) {
  if (left.is_null() || right.is_null()) return Value();
  if (!left.is(TypeTag::Vector) || !right.is(TypeTag::Vector)) {
    return std::unexpected(SqlError::TypeMismatch{
        "VECTOR", left.data_type().to_string() + " vs " + right.data_type().to_string()});
  }
  const std::vector<float>& a = left.as_vector();
  const std::vector<float>& b = right.as_vector();
  if (a.size() != b.size()) {
    return std::unexpected(
        invalid_value(fmt::format("vector dimension mismatch: {} vs {}", a.size(), b.size())));
  }
  const std::optional<double> d = vector_distance(a, b, metric);
  return d ? Value::real(*d) : Value();
}

}  // namespace orvanta::sql::eval
