// SQL operators over evaluated values: the 31 binary operators, unary minus
// and NOT, collated comparison, and the vector distances.
//
// Layer: sql/eval. Pure functions of their arguments: both operands arrive
// evaluated (operators never short-circuit, AND and OR included). A NULL
// operand gives NULL except under AND and OR, which use three-valued logic.
// Integer and real arithmetic and every comparison allocate nothing; only an
// error message does. `interrupt` (may be null) is the statement's cancel
// flag, handed to the operators that can run long (JSON, ||).
#pragma once

#include <optional>
#include <span>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/frontend/expr.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::eval {

using frontend::BinaryOperator;
using frontend::UnaryOperator;

Result<Value, SqlError> eval_binary_op(const Value& left, BinaryOperator op, const Value& right,
                                       const CancelFlag* interrupt);

// Whether left || right is the text of left followed by the text of right
// (no NULL, no JSON, not two tsvectors): a chain of such links may then be
// built in one growing string.
bool concat_is_text(const Value& left, const Value& right);

// Two TEXT values under NoCase or Rtrim compare with that collation for the
// six comparison operators; everything else is eval_binary_op.
Result<Value, SqlError> eval_comparison_collated(const Value& left, BinaryOperator op,
                                                 const Value& right,
                                                 std::optional<Collation> collation,
                                                 const CancelFlag* interrupt);

Result<Value, SqlError> eval_unary_op(UnaryOperator op, const Value& value);

// Metric 0: L2 distance, 1: negated inner product, 2: cosine distance. REAL,
// or NULL for a NULL operand and for a cosine with a zero denominator. Sums
// run in binary64 in element order, so results are reproducible bit for bit.
enum class VectorMetric : std::uint8_t { L2 = 0, NegInner = 1, Cosine = 2 };
Result<Value, SqlError> eval_vector_op(const Value& left, const Value& right, VectorMetric metric);
// The distance eval_vector_op gives for two vectors of one length, with the
// same arithmetic; none where it gives NULL (cosine with a zero norm).
std::optional<double> vector_distance(std::span<const float> left, std::span<const float> right,
                                      VectorMetric metric) noexcept;
// The cosine's three sums, each in element order from 0 (one of them
// computed once serves every pairing of its vector), and the distance they
// give; none for a zero denominator.
double vector_dot(std::span<const float> left, std::span<const float> right) noexcept;
double vector_square_sum(std::span<const float> values) noexcept;
// vector_dot of each row (of right's length) with `right`, bit for bit, into
// out (as long as rows); several rows are summed at once.
void vector_dots(std::span<const float* const> rows, std::span<const float> right,
                 std::span<double> out) noexcept;
std::optional<double> cosine_distance(double dot, double left_squares,
                                      double right_squares) noexcept;

}  // namespace orvanta::sql::eval
