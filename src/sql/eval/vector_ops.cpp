// eval_vector_op: the three vector distances.
//
// Every element is widened to binary64 before any arithmetic and the sums run
// in element order from 0; the build forbids FMA contraction and fast-math,
// so a result is the same bit pattern on every machine.
#include <cmath>
#include <string>

#include <fmt/core.h>

#include "sql/eval/operators.h"

namespace orvanta::sql::eval {

namespace {

double l2(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  return std::sqrt(sum);
}

double neg_inner(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return -dot;
}

// NULL (nullopt) when the denominator is exactly 0.
std::optional<double> cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  const double denominator = std::sqrt(nb) * std::sqrt(na);
  if (denominator == 0.0) return std::nullopt;
  return 1.0 - dot / denominator;
}

}  // namespace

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
  switch (metric) {
    case VectorMetric::L2: return Value::real(l2(a, b));
    case VectorMetric::NegInner: return Value::real(neg_inner(a, b));
    case VectorMetric::Cosine: {
      const auto d = cosine(a, b);
      return d ? Value::real(*d) : Value();
    }
  }
  return Value();
}

}  // namespace orvanta::sql::eval
