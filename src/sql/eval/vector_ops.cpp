// eval_vector_op: the three vector distances.
//
// Every element is widened to binary64 before any arithmetic and the sums run
// in element order from 0; the build forbids FMA contraction and fast-math,
// so a result is the same bit pattern on every machine.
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

void vector_dots(std::span<const float* const> rows, std::span<const float> b,
                 std::span<double> out) noexcept {
  const std::size_t n = b.size();
  std::size_t r = 0;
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
