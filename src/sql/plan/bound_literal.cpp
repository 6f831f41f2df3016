// Coercion of a comparison constant to a key column's type, so that the key
// order of the stored encodings decides exactly the rows the comparison does.
#include <cmath>
#include <cstdint>
#include <limits>

#include "sql/plan/access_path.h"

namespace orvanta::sql::plan {

namespace {

using Op = BinaryOperator;
using Int128 = __int128;

// Looks for an interval at any level of a nested array, since one inside an array rules out a key
// bound just as a bare one does. The depth limit bounds the recursion.
bool holds_interval(const Value& v, int depth = 0) {
  if (v.is(TypeTag::Interval)) return true;
  if (!v.is(TypeTag::Array) || depth > kMaxArrayNesting) return false;
  for (const Value& e : v.as_array()) {
    if (holds_interval(e, depth + 1)) return true;
  }
  return false;
}

// The smallest integer t in [-2^63, 2^63] with double(t) >= v (strict: > v),
// by bisection over the 128-bit range; none outside the 64-bit range.
std::optional<std::int64_t> smallest_integer_at_or_above(double v, bool strict) {
  // Conversion from integer to double never decreases as t grows, so this test changes from false
  // to true at most once over the range. The bisection depends on that.
  auto ok = [&](Int128 t) {
    const double d = static_cast<double>(t);
    return strict ? d > v : d >= v;
  };
  Int128 lo = -(static_cast<Int128>(1) << 63);
  Int128 hi = static_cast<Int128>(1) << 63;
  // With v = 1e19 even 2^63 is too small, so there is no answer. With v = -1e19 the lowest integer
  // already passes and is returned by the next line.
  if (!ok(hi)) return std::nullopt;
  if (ok(lo)) return static_cast<std::int64_t>(lo);
  // Invariant: !ok(lo), ok(hi).
  while (hi - lo > 1) {
    const Int128 mid = lo + (hi - lo) / 2;
    if (ok(mid)) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  if (hi > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(hi);
}

std::optional<KeyBound> integer_bound_from_real(Op op, double v) {
  if (!std::isfinite(v)) return std::nullopt;
  if (op == Op::Eq) {
    std::int64_t n;
    // Values at or beyond the 64-bit limits are pinned first, because casting them directly would
    // be undefined. The comparison after this block then rejects those that were changed by the
    // pinning, and also fractions: 3.5 truncates to 3, and 3.0 differs from 3.5.
    if (v >= 9223372036854775807.0) {
      n = std::numeric_limits<std::int64_t>::max();
    } else if (v <= -9223372036854775808.0) {
      n = std::numeric_limits<std::int64_t>::min();
    } else {
      n = static_cast<std::int64_t>(v);
    }
    if (static_cast<double>(n) != v) return std::nullopt;
    // v must name exactly one integer.
    if (n != std::numeric_limits<std::int64_t>::min() && static_cast<double>(n - 1) == v) {
      return std::nullopt;
    }
    // Above 2^53 neighbouring integers can share a double. For v = 2^53, n + 1 rounds back to v,
    // so two integers would equal the constant and one key cannot stand for both.
    if (n != std::numeric_limits<std::int64_t>::max() && static_cast<double>(n + 1) == v) {
      return std::nullopt;
    }
    return KeyBound{Op::Eq, Value::integer(n)};
  }
  switch (op) {
    case Op::Lt:
    case Op::GtEq: {
      // `x < 3.5` becomes `x < 4` and `x >= 3.5` becomes `x >= 4`. For a whole value such as 3.0
      // the bound stays at 3.
      const auto t = smallest_integer_at_or_above(v, false);
      if (!t) return std::nullopt;
      return KeyBound{op, Value::integer(*t)};
    }
    case Op::Gt:
    case Op::LtEq: {
      // The strict search moves past v, so the operator has to change with it: `x > 3.0` becomes
      // `x >= 4`, and `x <= 3.0` becomes `x < 4`.
      const auto t = smallest_integer_at_or_above(v, true);
      if (!t) return std::nullopt;
      return KeyBound{op == Op::Gt ? Op::GtEq : Op::Lt, Value::integer(*t)};
    }
    default: return std::nullopt;
  }
}

std::optional<KeyBound> real_bound(Op op, double v) {
  if (std::isnan(v)) return std::nullopt;
  if (v != 0.0) return KeyBound{op, Value::real(v)};
  // -0.0 sorts before +0.0 in the key order, and both equal zero.
  switch (op) {
    case Op::Lt: return KeyBound{op, Value::real(-0.0)};
    case Op::Gt: return KeyBound{op, Value::real(0.0)};
    case Op::LtEq: return KeyBound{op, Value::real(0.0)};
    case Op::GtEq: return KeyBound{op, Value::real(-0.0)};
    // Equality with zero would have to match two different keys, so it gets no bound.
    default: return std::nullopt;
  }
}

}  // namespace

// The returned bound can carry another operator than `op`, so a caller has to use the pair as
// returned. None means that the comparison has no equivalent key bound here.
std::optional<KeyBound> bound_literal(DataType type, BinaryOperator op, const Value& value) {
  if (holds_interval(value)) return std::nullopt;
  switch (type.tag()) {
    case TypeTag::Integer:
      if (value.is(TypeTag::Integer)) return KeyBound{op, value};
      if (value.is(TypeTag::Real)) return integer_bound_from_real(op, value.as_real());
      return std::nullopt;
    case TypeTag::Real:
      if (value.is(TypeTag::Integer)) {
        // An integer constant takes the same route as a real one, so `x > 0` gets the signed-zero
        // handling too.
        return real_bound(op, static_cast<double>(value.as_integer()));
      }
      if (value.is(TypeTag::Real)) return real_bound(op, value.as_real());
      return std::nullopt;
    case TypeTag::Null:
    case TypeTag::Interval: return std::nullopt;
    default:
      if (value.is_null() || value.is(TypeTag::Integer) || value.is(TypeTag::Real)) {
        return std::nullopt;
      }
      // The whole type is compared, not only the tag, and nothing is converted for these column
      // types.
      if (!(value.data_type() == type)) return std::nullopt;
      return KeyBound{op, value};
  }
}

}  // namespace orvanta::sql::plan
