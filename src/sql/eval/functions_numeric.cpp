// Numeric, type, instant and interval-helper functions. The dispatcher has
// applied each function's NULL rule, so `c.args` holds no NULL where the rule
// is "any".
#include <fmt/core.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "sql/eval/function_call.h"
#include "sql/value/value_cast.h"
#include "sql/value/value_text.h"

namespace orvanta::sql::eval {
namespace {

// 24 hours of microseconds. fn_date_bin counts each day of a stride at this fixed length, whatever
// a local calendar would say.
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

SqlError numeric_mismatch(const Value& v) { return type_mismatch("numeric", v); }

// Microseconds since the Unix epoch, read from the system clock on every call.
std::int64_t wall_clock_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

// 10^exp in binary64 by repeated squaring; a negative exponent gives the
// reciprocal of the positive power.
double power_of_ten(std::int32_t exp) {
  // Widened to 64 bits before the negation, because the smallest 32-bit value has no positive
  // counterpart in 32 bits.
  std::uint64_t n = exp < 0 ? -static_cast<std::int64_t>(exp) : exp;
  double base = 10.0;
  double r = 1.0;
  // Each set bit of n multiplies in the matching square. For exponent 5, binary 101, r becomes 10,
  // the base goes through 100 to 10^4, and r ends as 10^5.
  while (n != 0) {
    if ((n & 1U) != 0) r *= base;
    base *= base;
    n >>= 1U;
  }
  return exp < 0 ? 1.0 / r : r;
}

// Half away from zero: 0.49999999999999994 is the largest double below 0.5,
// so 0.49999999999999994 itself is not carried up to 1.
double round_half_away(double y) { return std::trunc(y + std::copysign(0.49999999999999994, y)); }

SqlError interval_out_of_range() { return SqlError::InvalidValue{"interval out of range"}; }

// A REAL in [-2^63, 2^63), as an integer.
std::optional<std::int64_t> real_in_int64(double v) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too. The upper bound is exclusive because 2^63 does not fit, and casting a value outside the
  // range would be undefined.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

}  // namespace

Result<Value, SqlError> fn_abs(const FunctionCall& c) {
  const Value& x = c.args[0];
  if (x.is(TypeTag::Integer)) {
    const std::int64_t v = x.as_integer();
    // The smallest 64-bit integer has no positive counterpart, so negating it below would
    // overflow.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::unexpected(SqlError::IntegerOverflow{});
    return Value::integer(v < 0 ? -v : v);
  }
  if (x.is(TypeTag::Real)) return Value::real(std::fabs(x.as_real()));
  return std::unexpected(numeric_mismatch(x));
}

Result<Value, SqlError> fn_ceil(const FunctionCall& c) {
  const Value& x = c.args[0];
  // An INTEGER is returned untouched and does not pass through a double, which could not hold
  // every value beyond 2^53 exactly.
  if (x.is(TypeTag::Integer)) return x;
  // A REAL gives an INTEGER as well; a value too large for one is clamped by the saturating
  // conversion and raises no error.
  if (x.is(TypeTag::Real)) return Value::integer(saturating_real_to_integer(std::ceil(x.as_real())));
  return std::unexpected(numeric_mismatch(x));
}

Result<Value, SqlError> fn_floor(const FunctionCall& c) {
  const Value& x = c.args[0];
  if (x.is(TypeTag::Integer)) return x;
  if (x.is(TypeTag::Real)) return Value::integer(saturating_real_to_integer(std::floor(x.as_real())));
  return std::unexpected(numeric_mismatch(x));
}

Result<Value, SqlError> fn_round(const FunctionCall& c) {
  const Value& x = c.args[0];
  double v = 0;
  if (x.is(TypeTag::Integer)) {
    // The computation runs in binary64 and the result is REAL for an INTEGER argument as well.
    v = static_cast<double>(x.as_integer());
  } else if (x.is(TypeTag::Real)) {
    v = x.as_real();
  } else {
    return std::unexpected(numeric_mismatch(x));
  }
  double factor = 1.0;
  if (c.args.size() == 2) {
    const Value& d = c.args[1];
    if (!d.is(TypeTag::Integer)) return std::unexpected(type_mismatch("INTEGER", d));
    // The low 32 bits of the digit count are used, read as a signed number, so 4294967298 (2^32 +
    // 2) acts like 2.
    factor = power_of_ten(static_cast<std::int32_t>(static_cast<std::uint32_t>(d.as_integer())));
  }
  // Scales, rounds and scales back. With 2.25 and one digit the factor is 10, 22.5 rounds to 23
  // and the result is 2.3. With 1250 and -2 the factor is 0.01, 12.5 rounds to 13 and the result
  // is 1300.
  return Value::real(round_half_away(v * factor) / factor);
}

Result<Value, SqlError> fn_sign(const FunctionCall& c) {
  const Value& x = c.args[0];
  if (x.is(TypeTag::Integer)) {
    const std::int64_t v = x.as_integer();
    return Value::integer(v > 0 ? 1 : (v < 0 ? -1 : 0));
  }
  if (x.is(TypeTag::Real)) {
    const double v = x.as_real();
    // The result is an INTEGER for REAL input too. Negative zero and NaN fail both comparisons and
    // give 0.
    return Value::integer(v > 0 ? 1 : (v < 0 ? -1 : 0));
  }
  return std::unexpected(numeric_mismatch(x));
}

Result<Value, SqlError> fn_sqrt(const FunctionCall& c) {
  const Value& x = c.args[0];
  if (x.is(TypeTag::Integer)) {
    // A negative argument gives NULL and not an error, for INTEGER and REAL alike.
    if (x.as_integer() < 0) return Value::null();
    return Value::real(std::sqrt(static_cast<double>(x.as_integer())));
  }
  if (x.is(TypeTag::Real)) {
    if (x.as_real() < 0) return Value::null();
    return Value::real(std::sqrt(x.as_real()));
  }
  return std::unexpected(numeric_mismatch(x));
}

Result<Value, SqlError> fn_isfinite(const FunctionCall& c) {
  const Value& x = c.args[0];
  if (x.is(TypeTag::Timestamp)) {
    const std::int64_t v = x.as_timestamp();
    // The infinities are reserved values of the same integer type as ordinary timestamps, so
    // equality with them is the whole test. Dates work the same way with their own pair.
    return Value::boolean(v != kTimestampInfinity && v != kTimestampNegInfinity);
  }
  if (x.is(TypeTag::Date)) {
    const std::int32_t v = x.as_date();
    return Value::boolean(v != kDateInfinity && v != kDateNegInfinity);
  }
  // Values of any other type answer TRUE without being examined.
  return Value::boolean(true);
}

Result<Value, SqlError> fn_typeof(const FunctionCall& c) {
  std::string name = DataType(c.args[0].tag()).to_string();
  for (char& ch : name) {
    // Lowers ASCII letters by hand, so the result does not depend on the locale.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return Value::text(name);
}

Result<Value, SqlError> fn_hex(const FunctionCall& c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const Value& x = c.args[0];
  // Declared outside the branch because `bytes` may point into it and is read until the end of the
  // function.
  std::string owned;
  std::span<const std::uint8_t> bytes;
  if (x.is(TypeTag::Blob) || x.is(TypeTag::Text)) {
    bytes = x.byte_payload();
  } else {
    // Types without bytes of their own are encoded through their text: the integer 10 becomes the
    // text 10 and then 3130, not 0A.
    owned = ORV_TRY(value_to_text(x, c.env.scope.interrupt));
    bytes = {reinterpret_cast<const std::uint8_t*>(owned.data()), owned.size()};
  }
  // Comparing with half the limit keeps the doubling from being computed for sizes that cannot
  // matter, and the check runs before any output is reserved.
  if (bytes.size() > kMaxFunctionResultBytes / 2) ORV_TRY(check_result_size(bytes.size() * 2));
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: the byte 175 gives AF.
    out.push_back(kDigits[b >> 4U]);
    out.push_back(kDigits[b & 0xFU]);
  }
  return Value::text(out);
}

Result<Value, SqlError> fn_concat(const FunctionCall& c) {
  std::string out;
  for (const Value& v : c.args) {
    // NULL arguments add nothing, so a call with nothing but NULLs returns an empty text and not
    // NULL.
    if (v.is_null()) continue;
    if (v.is(TypeTag::Text)) {
      // The size is checked before the append, so an oversized result fails before the memory for
      // it is taken.
      ORV_TRY(check_result_size(out.size() + v.as_text().size()));
      out += v.as_text();
      continue;
    }
    const std::string text = ORV_TRY(value_to_text(v, c.env.scope.interrupt));
    ORV_TRY(check_result_size(out.size() + text.size()));
    out += text;
  }
  return Value::text(out);
}

Result<Value, SqlError> fn_transaction_timestamp(const FunctionCall&) {
  return Value::timestamp(statement_clock_or_now());
}

Result<Value, SqlError> fn_statement_timestamp(const FunctionCall&) {
  const std::optional<std::int64_t> start = statement_start();
  // Outside a statement with a recorded start, the current time stands in for it.
  return Value::timestamp(start ? *start : wall_clock_now());
}

// Reads the clock anew for each call, so two calls in one statement can differ.
Result<Value, SqlError> fn_clock_timestamp(const FunctionCall&) { return Value::timestamp(wall_clock_now()); }

Result<Value, SqlError> fn_date_bin(const FunctionCall& c) {
  const Value& stride = c.args[0];
  const Value& source = c.args[1];
  const Value& origin = c.args[2];
  if (!stride.is(TypeTag::Interval)) return std::unexpected(type_mismatch("INTERVAL stride", stride));
  const Interval& iv = stride.as_interval();
  // A month has no fixed length, so it cannot be turned into a bin width in microseconds.
  if (iv.months != 0) {
    return std::unexpected(SqlError::Unsupported{"DATE_BIN stride cannot contain months or years"});
  }
  // Days are a 32-bit count, and the largest of them times the microseconds of a day is about 1.9
  // * 10^20, beyond 64 bits. The sum is what must be positive, so one day minus one hour is a
  // valid stride.
  const __int128 length = static_cast<__int128>(iv.days) * kMicrosPerDay + iv.micros;
  if (length <= 0) return std::unexpected(SqlError::InvalidValue{"DATE_BIN stride must be positive"});
  if (!source.is(TypeTag::Timestamp) || !origin.is(TypeTag::Timestamp)) {
    return std::unexpected(SqlError::TypeMismatch{
        "TIMESTAMP, TIMESTAMP",
        source.data_type().to_string() + ", " + origin.data_type().to_string()});
  }
  const std::int64_t src = source.as_timestamp();
  const std::int64_t org = origin.as_timestamp();
  // An infinite source is returned as it is, before the origin is tested, so an infinite origin is
  // an error just for a finite source.
  if (src == kTimestampInfinity || src == kTimestampNegInfinity) return source;
  if (org == kTimestampInfinity || org == kTimestampNegInfinity) {
    return std::unexpected(SqlError::InvalidValue{"DATE_BIN origin must be finite"});
  }
  // The distance from origin to source is taken in 128 bits, as the difference of two 64-bit
  // values can overflow.
  __int128 r = (static_cast<__int128>(src) - org) % length;
  // The C++ remainder takes the sign of the dividend, so a source before the origin needs this
  // shift to land on the start of its bin. With origin 0, stride 10 and source -1, r goes from -1
  // to 9 and the result is -10, not 0.
  if (r < 0) r += length;
  const __int128 out = static_cast<__int128>(src) - r;
  // The bounds themselves are refused because they stand for the infinities, and a finite source
  // must not turn into one.
  if (out <= kTimestampNegInfinity || out >= kTimestampInfinity) {
    return std::unexpected(SqlError::InvalidValue{"DATE_BIN result is out of timestamp range"});
  }
  return Value::timestamp(static_cast<std::int64_t>(out));
}

Result<Value, SqlError> fn_make_interval(const FunctionCall& c) {
  // Per position: the accumulator (0 months, 1 days, 2 micros) and the factor.
  static constexpr std::pair<int, std::int64_t> kFields[] = {
      {0, 12}, {0, 1}, {1, 7}, {1, 1}, {2, 3'600'000'000}, {2, 60'000'000}, {2, 1'000'000}};
  std::int64_t acc[3] = {0, 0, 0};
  // The position selects the row of kFields, which has seven, so a call must not have more than
  // seven arguments.
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const Value& v = c.args[i];
    // An omitted or NULL part counts as zero.
    if (v.is_null()) continue;
    const auto [slot, factor] = kFields[i];
    std::int64_t amount = 0;
    if (v.is(TypeTag::Integer)) {
      if (__builtin_mul_overflow(v.as_integer(), factor, &amount)) return std::unexpected(interval_out_of_range());
    } else if (v.is(TypeTag::Real)) {
      if (i == 6) {
        // Seconds keep their fraction to the microsecond: 1.5 gives 1,500,000.
        const auto micros = real_in_int64(std::nearbyint(v.as_real() * 1'000'000.0));
        if (!micros) return std::unexpected(interval_out_of_range());
        amount = *micros;
      } else {
        // The other parts lose their fraction toward zero before scaling: 1.9 weeks count as one
        // week, 7 days, and -1.9 years as -12 months.
        const auto whole = real_in_int64(std::trunc(v.as_real()));
        if (!whole || __builtin_mul_overflow(*whole, factor, &amount)) {
          return std::unexpected(interval_out_of_range());
        }
      }
    } else {
      return std::unexpected(numeric_mismatch(v));
    }
    // Several parts share an accumulator, so one year and two months add up to 14 months.
    if (__builtin_add_overflow(acc[slot], amount, &acc[slot])) return std::unexpected(interval_out_of_range());
  }
  constexpr auto kMin32 = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax32 = std::numeric_limits<std::int32_t>::max();
  // Months and days are narrowed to 32 bits below. The range is tested on the finished sums, so
  // large parts of opposite sign may cancel out first.
  if (acc[0] < kMin32 || acc[0] > kMax32 || acc[1] < kMin32 || acc[1] > kMax32) {
    return std::unexpected(interval_out_of_range());
  }
  return Value::interval(static_cast<std::int32_t>(acc[0]), static_cast<std::int32_t>(acc[1]), acc[2]);
}

}  // namespace orvanta::sql::eval
