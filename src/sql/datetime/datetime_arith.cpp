/*
 * Computes with dates, times, timestamps and intervals, first as functions on raw integers and
 * then as operator rules on tagged values. datetime_binary_op picks a helper by operator; the
 * helper picks a rule by the two operand tags and calls the matching function, and wrap boxes the
 * answer as a Value. An absent optional means that no rule applies, which differs from a present
 * optional holding an error. No state is kept between calls. Date and timestamp sums that would
 * land on a value reserved for infinity are refused as out of range.
 */
#include "sql/datetime/datetime_arith.h"

#include <cmath>

#include "sql/datetime/civil_calendar.h"

namespace orvanta::sql {

namespace {

// Both powers of two are exact in binary64, while INT64_MAX is not: it would round up to 2^63.
// Range checks against them are therefore half-open, x >= -limit and x < limit.
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo63 = 9223372036854775808.0;

SqlError interval_out_of_range() { return invalid_value("interval out of range"); }
SqlError timestamp_out_of_range() { return invalid_value("timestamp out of range"); }

bool is_infinite_date(std::int32_t d) { return d == kDateInfinity || d == kDateNegInfinity; }
bool is_infinite_ts(std::int64_t t) { return t == kTimestampInfinity || t == kTimestampNegInfinity; }

bool fits_i32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

bool is_datetime_kind(TypeTag t) {
  return t == TypeTag::Time || t == TypeTag::Date || t == TypeTag::Timestamp || t == TypeTag::Interval;
}

std::int64_t trunc_to_i64(double x) { return std::isnan(x) ? 0 : static_cast<std::int64_t>(std::trunc(x)); }

}  // namespace

Result<std::int32_t, SqlError> date_add_days(std::int32_t date, std::int64_t days) {
  if (is_infinite_date(date)) return date;
  std::int64_t r;
  // The sum is formed in 64 bits. INT32_MIN and INT32_MAX are refused along with everything beyond
  // them, because a finite result equal to either would read back as an infinity.
  if (__builtin_add_overflow(std::int64_t{date}, days, &r) || r <= INT32_MIN || r >= INT32_MAX) {
    return std::unexpected(invalid_value("date out of range"));
  }
  return static_cast<std::int32_t>(r);
}

Result<std::int32_t, SqlError> date_sub_days(std::int32_t date, std::int64_t days) {
  if (is_infinite_date(date)) return date;
  std::int64_t r;
  if (__builtin_sub_overflow(std::int64_t{date}, days, &r) || r <= INT32_MIN || r >= INT32_MAX) {
    return std::unexpected(invalid_value("date out of range"));
  }
  return static_cast<std::int32_t>(r);
}

Result<std::int64_t, SqlError> date_diff(std::int32_t a, std::int32_t b) {
  if (is_infinite_date(a) || is_infinite_date(b)) {
    return std::unexpected(invalid_value("cannot subtract infinite dates"));
  }
  return std::int64_t{a} - b;
}

Result<std::int64_t, SqlError> time_add_interval(std::int64_t time, const Interval& iv) {
  if (iv.months != 0 || iv.days != 0) {
    return std::unexpected(invalid_value("cannot add month/day interval to TIME"));
  }
  // Both remainders lie within one day, so their sum cannot overflow.
  std::int64_t r = time % kMicrosPerDay + iv.micros % kMicrosPerDay;
  // The sum lies strictly between minus two and plus two days, so one remainder and one correction
  // bring it into a single day. 01:00 plus -2 hours gives -3,600 s, then 82,800 s, which is 23:00.
  r %= kMicrosPerDay;
  if (r < 0) r += kMicrosPerDay;
  return r;
}

Result<std::int64_t, SqlError> timestamp_add_interval(std::int64_t ts, const Interval& iv) {
  if (is_infinite_ts(ts)) return ts;
  std::int64_t day = day_of_micros(ts);
  const std::int64_t time_of_day = ts - day * kMicrosPerDay;
  // Months are applied before days and microseconds, and the order shows in the result: 2024-01-31
  // plus 1 month 1 day clamps to 02-29 and then steps to 03-01.
  if (iv.months != 0) {
    const CivilDate c = civil_from_days(day);
    const std::int64_t total = c.year * 12 + (c.month - 1) + iv.months;
    std::int64_t year = total / 12;
    std::int64_t month0 = total % 12;
    // C++ division truncates toward zero, so a negative remainder needs a correction: a total of
    // -1 gives year 0 and month0 -1, which becomes month0 11 of year -1, its December.
    if (month0 < 0) {
      month0 += 12;
      --year;
    }
    const auto month = static_cast<unsigned>(month0 + 1);
    const unsigned last = days_in_month(year, month);
    day = days_from_civil(year, month, c.day > last ? last : c.day);
  }
  std::int64_t r;
  // Builds the instant again as (day + iv.days) * one day + iv.micros + time_of_day, stopping at
  // the first step that overflows. A sum equal to an infinity marker is refused too, so a finite
  // timestamp cannot turn into an infinite one.
  if (__builtin_add_overflow(day, std::int64_t{iv.days}, &r) ||
      __builtin_mul_overflow(r, kMicrosPerDay, &r) || __builtin_add_overflow(r, iv.micros, &r) ||
      __builtin_add_overflow(r, time_of_day, &r) || is_infinite_ts(r)) {
    return std::unexpected(timestamp_out_of_range());
  }
  return r;
}

Result<std::int64_t, SqlError> date_add_interval(std::int32_t date, const Interval& iv) {
  // The result is a timestamp even for whole-day intervals. Infinite dates are mapped to timestamp
  // infinities and pass through the addition; a date too far out for a timestamp fails before the
  // interval is looked at.
  const std::int64_t ts = ORV_TRY(date_to_timestamp(date));
  return timestamp_add_interval(ts, iv);
}

Result<Interval, SqlError> timestamp_diff(std::int64_t a, std::int64_t b) {
  if (is_infinite_ts(a) || is_infinite_ts(b)) {
    return std::unexpected(invalid_value("cannot subtract infinite timestamps"));
  }
  std::int64_t diff;
  // Two finite timestamps can be further apart than 64 bits can hold. Quotient and remainder below
  // both truncate toward zero, so the parts share a sign: -36 hours gives -1 day and -12 hours.
  if (__builtin_sub_overflow(a, b, &diff)) return std::unexpected(interval_out_of_range());
  // |diff| / one day < 2^27: the day count always fits.
  return Interval{0, static_cast<std::int32_t>(diff / kMicrosPerDay), diff % kMicrosPerDay};
}

Result<Interval, SqlError> interval_add(const Interval& a, const Interval& b) {
  Interval r;
  // Fields are added one by one without carrying: 20 days plus 20 days stays 40 days and 0 months.
  if (__builtin_add_overflow(a.months, b.months, &r.months) ||
      __builtin_add_overflow(a.days, b.days, &r.days) ||
      __builtin_add_overflow(a.micros, b.micros, &r.micros)) {
    return std::unexpected(interval_out_of_range());
  }
  return r;
}

Result<Interval, SqlError> interval_sub(const Interval& a, const Interval& b) {
  Interval r;
  if (__builtin_sub_overflow(a.months, b.months, &r.months) ||
      __builtin_sub_overflow(a.days, b.days, &r.days) ||
      __builtin_sub_overflow(a.micros, b.micros, &r.micros)) {
    return std::unexpected(interval_out_of_range());
  }
  return r;
}

Result<Interval, SqlError> interval_negate(const Interval& iv) {
  if (iv.months == INT32_MIN || iv.days == INT32_MIN || iv.micros == INT64_MIN) {
    return std::unexpected(interval_out_of_range());
  }
  return Interval{-iv.months, -iv.days, -iv.micros};
}

Result<Interval, SqlError> interval_mul_int(const Interval& iv, std::int64_t n) {
  std::int64_t months, days;
  Interval r;
  // Months and days are multiplied in 64 bits and must then fit 32 bits; the microseconds use all
  // 64. No field spills into another, so 3 times 10 days is 30 days, not a month.
  if (__builtin_mul_overflow(std::int64_t{iv.months}, n, &months) || !fits_i32(months) ||
      __builtin_mul_overflow(std::int64_t{iv.days}, n, &days) || !fits_i32(days) ||
      __builtin_mul_overflow(iv.micros, n, &r.micros)) {
    return std::unexpected(interval_out_of_range());
  }
  r.months = static_cast<std::int32_t>(months);
  r.days = static_cast<std::int32_t>(days);
  return r;
}

Result<Interval, SqlError> interval_mul_div(const Interval& iv, double f, bool divide) {
  if (std::isnan(f)) return std::unexpected(interval_out_of_range());
  if (std::isinf(f)) {
    // Dividing by an infinity gives the zero interval, and so does multiplying a zero interval by
    // one, where plain binary64 arithmetic would give NaN.
    if (divide || (iv.months == 0 && iv.days == 0 && iv.micros == 0)) return Interval{};
    return std::unexpected(interval_out_of_range());
  }
  if (divide && f == 0) return std::unexpected(SqlError::DivisionByZero{});
  const auto apply = [&](double x) { return divide ? x / f : x * f; };
  const double m = apply(static_cast<double>(iv.months));
  if (!(m >= -kTwo31 && m < kTwo31)) return std::unexpected(interval_out_of_range());
  const double whole_m = std::trunc(m);
  const double d = apply(static_cast<double>(iv.days));
  if (!(d >= -kTwo31 && d < kTwo31)) return std::unexpected(interval_out_of_range());
  std::int64_t whole_d = trunc_to_i64(d);
  // The fraction of a month becomes days at 30 per month, rounded to a millionth to drop binary64
  // noise. For 1 month 1 day times 1.5, m = 1.5 gives md = 15, and d = 1.5 gives whole_d = 1, so
  // fd = 0.5, s = 43,200 and the answer is 1 month 16 days 12 hours.
  const double md = std::nearbyint((m - whole_m) * 30 * 1e6) / 1e6;
  const double fd = (md - std::trunc(md)) + (d - static_cast<double>(whole_d));
  double s = std::nearbyint(fd * 86'400 * 1e6) / 1e6;
  // Two fractions below one can add up to a day or more, and rounding can reach a full day. With
  // fd = 1.3, s is 112,320: one day moves to whole_d and 25,920 s remain.
  if (std::fabs(s) >= 86'400) {
    const std::int64_t k = trunc_to_i64(s / 86'400);
    whole_d += k;
    if (!fits_i32(whole_d)) return std::unexpected(interval_out_of_range());
    s -= static_cast<double>(k) * 86'400;
  }
  const std::int64_t days = trunc_to_i64(md) + whole_d;
  if (!fits_i32(days)) return std::unexpected(interval_out_of_range());
  // The scaled microseconds join the leftover seconds here and are not spilled into days, so 20
  // hours times 2 stays 0 days and 40 hours.
  const double micros = std::nearbyint(s * 1e6 + apply(static_cast<double>(iv.micros)));
  if (!(micros >= -kTwo63 && micros < kTwo63)) return std::unexpected(interval_out_of_range());
  return Interval{static_cast<std::int32_t>(whole_m), static_cast<std::int32_t>(days),
                  static_cast<std::int64_t>(micros)};
}

int interval_cmp(const Interval& a, const Interval& b) {
  // Reduces an interval to microseconds, so 1 month ties with 30 days although the fields differ.
  // 128 bits are needed: INT32_MAX months of 30 days exceed the 64-bit range.
  const auto total = [](const Interval& iv) {
    return static_cast<__int128>(iv.months) * kMicrosPerMonth +
           static_cast<__int128>(iv.days) * kMicrosPerDay + iv.micros;
  };
  const __int128 x = total(a), y = total(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::optional<bool> comparison_from_ordering(DatetimeOp op, int ord) {
  switch (op) {
    case DatetimeOp::Eq: return ord == 0;
    case DatetimeOp::NotEq: return ord != 0;
    case DatetimeOp::Lt: return ord < 0;
    case DatetimeOp::Gt: return ord > 0;
    case DatetimeOp::LtEq: return ord <= 0;
    case DatetimeOp::GtEq: return ord >= 0;
    default: return std::nullopt;
  }
}

namespace {

using OpResult = std::optional<Result<Value, SqlError>>;

template <class T, class F>
OpResult wrap(Result<T, SqlError> r, F make) {
  if (!r) return std::unexpected(std::move(r).error());
  return make(*r);
}

SqlError pair_mismatch(const char* expected, const Value& l, const Value& r) {
  return SqlError::TypeMismatch{expected, l.data_type().to_string() + " and " + r.data_type().to_string()};
}

Value interval_value(const Interval& iv) { return Value::interval(iv); }

OpResult add_sub(bool add, const Value& l, const Value& r) {
  const TypeTag lt = l.tag(), rt = r.tag();
  // Tested before the individual rules so that REAL gets a message naming the cast instead of
  // falling through to the caller's general rules.
  if ((lt == TypeTag::Real && is_datetime_kind(rt)) || (rt == TypeTag::Real && is_datetime_kind(lt))) {
    return std::unexpected(
        pair_mismatch("INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL)", l, r));
  }
  // Subtraction is addition of the negated interval, so an interval with a field at its minimum
  // fails here, even when the other operand is infinite.
  const auto negated = [&](const Interval& iv) { return add ? Result<Interval, SqlError>(iv) : interval_negate(iv); };
  if (lt == TypeTag::Date && rt == TypeTag::Integer) {
    return wrap(add ? date_add_days(l.as_date(), r.as_integer()) : date_sub_days(l.as_date(), r.as_integer()),
                Value::date);
  }
  if (add && lt == TypeTag::Integer && rt == TypeTag::Date) {
    return wrap(date_add_days(r.as_date(), l.as_integer()), Value::date);
  }
  if (!add && lt == TypeTag::Date && rt == TypeTag::Date) {
    return wrap(date_diff(l.as_date(), r.as_date()), Value::integer);
  }
  if (lt == TypeTag::Date && rt == TypeTag::Interval) {
    const Interval iv = ORV_TRY(negated(r.as_interval()));
    return wrap(date_add_interval(l.as_date(), iv), Value::timestamp);
  }
  if (add && lt == TypeTag::Interval && rt == TypeTag::Date) {
    return wrap(date_add_interval(r.as_date(), l.as_interval()), Value::timestamp);
  }
  if (lt == TypeTag::Timestamp && rt == TypeTag::Interval) {
    const Interval iv = ORV_TRY(negated(r.as_interval()));
    return wrap(timestamp_add_interval(l.as_timestamp(), iv), Value::timestamp);
  }
  if (add && lt == TypeTag::Interval && rt == TypeTag::Timestamp) {
    return wrap(timestamp_add_interval(r.as_timestamp(), l.as_interval()), Value::timestamp);
  }
  if (!add && lt == TypeTag::Timestamp && rt == TypeTag::Timestamp) {
    return wrap(timestamp_diff(l.as_timestamp(), r.as_timestamp()), interval_value);
  }
  // A bare integer has no unit next to a timestamp, unlike next to a date, where it counts days.
  if ((lt == TypeTag::Timestamp && rt == TypeTag::Integer) ||
      (add && lt == TypeTag::Integer && rt == TypeTag::Timestamp)) {
    return std::unexpected(pair_mismatch("INTERVAL (use CAST or explicit unit)", l, r));
  }
  if (lt == TypeTag::Time && rt == TypeTag::Interval) {
    const Interval iv = ORV_TRY(negated(r.as_interval()));
    return wrap(time_add_interval(l.as_time(), iv), Value::time);
  }
  if (!add && lt == TypeTag::Time && rt == TypeTag::Time) {
    // Not wrapped around midnight: 10:00 minus 12:00 is -2 hours.
    return Value::interval(0, 0, l.as_time() - r.as_time());
  }
  if (lt == TypeTag::Interval && rt == TypeTag::Interval) {
    return wrap(add ? interval_add(l.as_interval(), r.as_interval())
                    : interval_sub(l.as_interval(), r.as_interval()),
                interval_value);
  }
  return std::nullopt;
}

OpResult mul_div(bool mul, const Value& l, const Value& r) {
  const TypeTag lt = l.tag(), rt = r.tag();
  if (mul) {
    if (lt == TypeTag::Interval && rt == TypeTag::Integer) {
      return wrap(interval_mul_int(l.as_interval(), r.as_integer()), interval_value);
    }
    if (lt == TypeTag::Integer && rt == TypeTag::Interval) {
      return wrap(interval_mul_int(r.as_interval(), l.as_integer()), interval_value);
    }
    if (lt == TypeTag::Interval && rt == TypeTag::Real) {
      return wrap(interval_mul_div(l.as_interval(), r.as_real(), false), interval_value);
    }
    if (lt == TypeTag::Real && rt == TypeTag::Interval) {
      return wrap(interval_mul_div(r.as_interval(), l.as_real(), false), interval_value);
    }
    return std::nullopt;
  }
  if (lt == TypeTag::Interval && rt == TypeTag::Integer) {
    // An integer divisor also goes through binary64, so fractions spill into smaller fields (1
    // month / 2 is 15 days) and zero gives DivisionByZero.
    return wrap(interval_mul_div(l.as_interval(), static_cast<double>(r.as_integer()), true), interval_value);
  }
  if (lt == TypeTag::Interval && rt == TypeTag::Real) {
    return wrap(interval_mul_div(l.as_interval(), r.as_real(), true), interval_value);
  }
  return std::nullopt;
}

OpResult compare(DatetimeOp op, const Value& l, const Value& r) {
  const TypeTag lt = l.tag(), rt = r.tag();
  if (lt == TypeTag::Interval && rt == TypeTag::Interval) {
    // The dereference holds because datetime_binary_op sends only the six comparison operators
    // here; an arithmetic one would give an empty optional.
    return Value::boolean(*comparison_from_ordering(op, interval_cmp(l.as_interval(), r.as_interval())));
  }
  const bool ldt = is_datetime_kind(lt), rdt = is_datetime_kind(rt);
  if (ldt != rdt) {
    // Exactly one side is a date/time value, and the other is cast to its kind. A failed cast
    // yields none rather than an error. The left operand stays first in cmp, so Lt and Gt keep
    // their meaning.
    const Value& kind = ldt ? l : r;
    auto other = Value::cast(ldt ? r : l, kind.data_type());
    if (!other) return std::nullopt;
    const int ord = ldt ? Value::cmp(l, *other) : Value::cmp(*other, r);
    return Value::boolean(*comparison_from_ordering(op, ord));
  }
  if ((lt == TypeTag::Date && rt == TypeTag::Timestamp) || (lt == TypeTag::Timestamp && rt == TypeTag::Date)) {
    auto a = Value::cast(l, TypeTag::Timestamp);
    auto b = Value::cast(r, TypeTag::Timestamp);
    if (!a || !b) return std::nullopt;
    return Value::boolean(*comparison_from_ordering(op, Value::cmp(*a, *b)));
  }
  // Two operands of the same kind other than INTERVAL end here, as do unlike pairs such as TIME
  // and DATE.
  return std::nullopt;
}

}  // namespace

std::optional<Result<Value, SqlError>> datetime_binary_op(DatetimeOp op, const Value& l, const Value& r) {
  switch (op) {
    case DatetimeOp::Add: return add_sub(true, l, r);
    case DatetimeOp::Sub: return add_sub(false, l, r);
    case DatetimeOp::Mul: return mul_div(true, l, r);
    case DatetimeOp::Div: return mul_div(false, l, r);
    default: return compare(op, l, r);
  }
}

}  // namespace orvanta::sql
