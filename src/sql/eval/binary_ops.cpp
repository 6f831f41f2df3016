// eval_binary_op, eval_comparison_collated and the numeric kernel.
//
// The order of checks is part of the contract: AND/OR first (their operands
// are checked even when one side decides), then NULL, then the date/time rules,
// then ARRAY comparisons, then the operator's own rule. A zero divisor is
// reported before any type test, so 'a' / 0 is "division by zero".
#include <cmath>
#include <string>

#include "sql/datetime/datetime_arith.h"
#include "sql/eval/extension_operators.h"
#include "sql/eval/json_delete.h"
#include "sql/eval/operators.h"
#include "sql/eval/text_search_operators.h"
#include "sql/value/value_compare.h"
#include "sql/value/value_equals.h"
#include "sql/value/value_text.h"

namespace orvanta::sql::eval {

namespace {

using Op = BinaryOperator;

// TRUE, FALSE, or NULL (nullopt).
using Truth = std::optional<bool>;

Result<Truth, SqlError> truth_of(const Value& v) {
  switch (v.tag()) {
    case TypeTag::Null: return Truth{};
    case TypeTag::Integer: return Truth{v.as_integer() != 0};
    case TypeTag::Boolean: return Truth{v.as_boolean()};
    default: return std::unexpected(SqlError::TypeMismatch{"BOOLEAN", v.data_type().to_string()});
  }
}

// Three-valued logic: the deciding value (FALSE for AND, TRUE for OR) is looked for before NULL,
// so NULL AND FALSE is FALSE while NULL AND TRUE is NULL. Both operands are converted first, which
// makes FALSE AND 'x' an error and not FALSE.
Result<Value, SqlError> logical(const Value& l, Op op, const Value& r) {
  const Truth a = ORV_TRY(truth_of(l));
  const Truth b = ORV_TRY(truth_of(r));
  if (op == Op::And) {
    if (a == Truth{false} || b == Truth{false}) return Value::boolean(false);
    if (!a || !b) return Value();
    return Value::boolean(true);
  }
  if (a == Truth{true} || b == Truth{true}) return Value::boolean(true);
  if (!a || !b) return Value();
  return Value::boolean(false);
}

bool is_datetime(TypeTag t) {
  return t == TypeTag::Time || t == TypeTag::Date || t == TypeTag::Timestamp ||
         t == TypeTag::Interval;
}

// Operators without a date/time counterpart, such as Mod and Concat, give none and go on to their
// ordinary rule even when an operand is a date.
std::optional<DatetimeOp> datetime_op(Op op) {
  switch (op) {
    case Op::Add: return DatetimeOp::Add;
    case Op::Sub: return DatetimeOp::Sub;
    case Op::Mul: return DatetimeOp::Mul;
    case Op::Div: return DatetimeOp::Div;
    case Op::Eq: return DatetimeOp::Eq;
    case Op::NotEq: return DatetimeOp::NotEq;
    case Op::Lt: return DatetimeOp::Lt;
    case Op::Gt: return DatetimeOp::Gt;
    case Op::LtEq: return DatetimeOp::LtEq;
    case Op::GtEq: return DatetimeOp::GtEq;
    default: return std::nullopt;
  }
}

// Only the sign of `ord` matters. The default branch answers as GtEq, so callers must pass nothing
// but comparison operators.
Value from_ordering(Op op, int ord) {
  switch (op) {
    case Op::Eq: return Value::boolean(ord == 0);
    case Op::NotEq: return Value::boolean(ord != 0);
    case Op::Lt: return Value::boolean(ord < 0);
    case Op::Gt: return Value::boolean(ord > 0);
    case Op::LtEq: return Value::boolean(ord <= 0);
    default: return Value::boolean(ord >= 0);  // GtEq
  }
}

SqlError numeric_mismatch(const Value& l, const Value& r) {
  return SqlError::TypeMismatch{"numeric",
                                l.data_type().to_string() + " and " + r.data_type().to_string()};
}

// Checked 64-bit operation; false on overflow. Zero divisors never reach it.
bool integer_op(Op op, std::int64_t a, std::int64_t b, std::int64_t& out) {
  switch (op) {
    case Op::Add: return !__builtin_add_overflow(a, b, &out);
    case Op::Sub: return !__builtin_sub_overflow(a, b, &out);
    case Op::Mul: return !__builtin_mul_overflow(a, b, &out);
    case Op::Div:
      // The quotient would be 2^63, one more than the largest 64-bit value, and C++ leaves the
      // division undefined. The remainder below needs the same guard, although its mathematical
      // result is 0.
      if (a == INT64_MIN && b == -1) return false;
      // With the dividend -7 and the divisor 2 this gives -3, and Mod gives -1, so that quotient *
      // divisor + remainder is again -7.
      out = a / b;  // truncates toward zero
      return true;
    default:  // Mod: the sign of the dividend
      if (a == INT64_MIN && b == -1) return false;
      out = a % b;
      return true;
  }
}

double real_op(Op op, double a, double b) {
  switch (op) {
    case Op::Add: return a + b;
    case Op::Sub: return a - b;
    case Op::Mul: return a * b;
    case Op::Div: return a / b;
    default: return std::fmod(a, b);
  }
}

// Two INTEGERs stay INTEGER and can overflow; one REAL is enough to make the result REAL. So 7 / 2
// is 3 and 7 / 2.0 is 3.5. Callers test for a zero divisor first, since integer_op would otherwise
// divide by zero.
Result<Value, SqlError> numeric_binary_op(const Value& l, Op op, const Value& r) {
  const TypeTag lt = l.tag(), rt = r.tag();
  if (lt == TypeTag::Integer && rt == TypeTag::Integer) {
    std::int64_t out = 0;
    if (!integer_op(op, l.as_integer(), r.as_integer(), out)) {
      return std::unexpected(SqlError(SqlError::IntegerOverflow{}));
    }
    return Value::integer(out);
  }
  const bool ln = lt == TypeTag::Integer || lt == TypeTag::Real;
  const bool rn = rt == TypeTag::Integer || rt == TypeTag::Real;
  if (!ln || !rn) return std::unexpected(numeric_mismatch(l, r));
  // An INTEGER beyond 2^53 may be rounded here, so mixed arithmetic on large values is not exact.
  const double a = lt == TypeTag::Integer ? static_cast<double>(l.as_integer()) : l.as_real();
  const double b = rt == TypeTag::Integer ? static_cast<double>(r.as_integer()) : r.as_real();
  return Value::real(real_op(op, a, b));
}

// -0.0 compares equal to 0.0 and counts as zero too. Other types are never a zero divisor and are
// left to the numeric type check.
bool is_zero_divisor(const Value& v) {
  return (v.is(TypeTag::Integer) && v.as_integer() == 0) ||
         (v.is(TypeTag::Real) && v.as_real() == 0.0);
}

bool is_json(const Value& v) { return v.is(TypeTag::Json) || v.is(TypeTag::Jsonb); }

// JSON on either side makes this a JSON concatenation, and two tsvectors make a tsvector one. A
// tsvector beside plain text matches neither rule, so both sides are rendered and joined as TEXT.
// NULL operands have been answered by the caller.
Result<Value, SqlError> concat(const Value& l, const Value& r, const CancelFlag* interrupt) {
  if (is_json(l)) return json_concat(l, r, interrupt);
  if (l.is(TypeTag::TsVector) && r.is(TypeTag::TsVector)) return tsvector_concat(l, r, interrupt);
  if (is_json(r)) return json_concat(l, r, interrupt);
  std::string text = ORV_TRY(value_to_text(l, interrupt));
  text += ORV_TRY(value_to_text(r, interrupt));
  return Value::text(text);
}

}  // namespace

// Tells without evaluating whether concat would take its TEXT branch, so its conditions must
// change together with those in concat. NULL gives false because the operator's result is then
// NULL, not TEXT.
bool concat_is_text(const Value& l, const Value& r) {
  if (l.is_null() || r.is_null() || is_json(l) || is_json(r)) return false;
  return !(l.is(TypeTag::TsVector) && r.is(TypeTag::TsVector));
}

Result<Value, SqlError> eval_binary_op(const Value& l, Op op, const Value& r,
                                       const CancelFlag* interrupt) {
  if (op == Op::And || op == Op::Or) return logical(l, op, r);
  // Comes before the divisor test, so NULL / 0 is NULL and not an error.
  if (l.is_null() || r.is_null()) return Value();
  if (is_datetime(l.tag()) || is_datetime(r.tag())) {
    if (const auto dop = datetime_op(op)) {
      // An empty answer means the date/time rules do not cover this pair, and the checks below go
      // on with it; an error they return is final.
      if (auto done = datetime_binary_op(*dop, l, r)) return std::move(*done);
    }
  }
  // Both sides must be arrays. An array compared with another type goes on to value_equals or
  // cmp_mixed below.
  if (frontend::is_comparison(op) && l.is(TypeTag::Array) && r.is(TypeTag::Array)) {
    return from_ordering(op, Value::cmp(l, r));
  }
  switch (op) {
    case Op::Eq: return Value::boolean(value_equals(l, r));
    case Op::NotEq: return Value::boolean(!value_equals(l, r));
    case Op::Lt:
    case Op::Gt:
    case Op::LtEq:
    case Op::GtEq: return from_ordering(op, Value::cmp_mixed(l, r));
    case Op::Add:
    case Op::Mul: return numeric_binary_op(l, op, r);
    case Op::Sub:
      // The left operand alone decides: JSON on the left means deletion, while JSON on the right
      // of a number reaches the numeric type check.
      if (is_json(l)) return json_delete(l, r, interrupt);
      return numeric_binary_op(l, op, r);
    case Op::Div:
    case Op::Mod:
      if (is_zero_divisor(r)) return std::unexpected(SqlError(SqlError::DivisionByZero{}));
      return numeric_binary_op(l, op, r);
    case Op::Concat: return concat(l, r, interrupt);
    case Op::VectorL2: return eval_vector_op(l, r, VectorMetric::L2);
    case Op::VectorInner: return eval_vector_op(l, r, VectorMetric::NegInner);
    case Op::VectorCosine: return eval_vector_op(l, r, VectorMetric::Cosine);
    case Op::JsonPathMatch:
      // One operator serves two features, and a left operand that is not JSON selects text search.
      if (!is_json(l)) return eval_text_search_match(l, r, interrupt);
      return eval_json_builtin(l, op, r, interrupt);
    default: return eval_json_builtin(l, op, r, interrupt);  // JsonGet .. JsonPathMatchTz
  }
}

// The collation applies only when both values are TEXT and the operator is a comparison.
// Everything else, NULL operands included, takes the general path, so a collation never changes
// how NULL is answered.
Result<Value, SqlError> eval_comparison_collated(const Value& l, Op op, const Value& r,
                                                 std::optional<Collation> collation,
                                                 const CancelFlag* interrupt) {
  if (!collation || !l.is(TypeTag::Text) || !r.is(TypeTag::Text) || !frontend::is_comparison(op)) {
    return eval_binary_op(l, op, r, interrupt);
  }
  return from_ordering(op, compare_text_collated(collation, l.as_text(), r.as_text()));
}

// NOT reads its operand as AND and OR do: INTEGER or BOOLEAN, with 0 as FALSE. NULL stays NULL
// under either kind of operator.
Result<Value, SqlError> eval_unary_op(UnaryOperator op, const Value& v) {
  if (v.is_null()) return Value();
  if (op == UnaryOperator::Not) {
    if (v.is(TypeTag::Integer)) return Value::boolean(v.as_integer() == 0);
    if (v.is(TypeTag::Boolean)) return Value::boolean(!v.as_boolean());
    return std::unexpected(SqlError::TypeMismatch{"BOOLEAN", v.data_type().to_string()});
  }
  switch (v.tag()) {
    case TypeTag::Integer:
      // Its positive counterpart, 2^63, does not fit in 64 bits.
      if (v.as_integer() == INT64_MIN) return std::unexpected(SqlError(SqlError::IntegerOverflow{}));
      return Value::integer(-v.as_integer());
    case TypeTag::Real: return Value::real(-v.as_real());  // flips the sign bit, NaN payload kept
    case TypeTag::Interval: {
      // Negating an interval can fail too, and that error is passed on as it is.
      const Interval iv = ORV_TRY(interval_negate(v.as_interval()));
      return Value::interval(iv);
    }
    default:
      return std::unexpected(SqlError::TypeMismatch{"numeric or INTERVAL", v.data_type().to_string()});
  }
}

}  // namespace orvanta::sql::eval
