// Date/time functions: the current instant in the session zone with its
// precision, Julian days and epoch seconds, TIMEDIFF, AGE, the JUSTIFY_*
// family, MAKE_DATE / MAKE_TIME / MAKE_TIMESTAMP, and the DATE / TIME /
// DATETIME conversions. Day arithmetic floors unless said otherwise.
#include <fmt/core.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "sql/datetime/civil_calendar.h"
#include "sql/datetime/datetime_arith.h"
#include "sql/eval/function_call.h"
#include "sql/value/literal_parse.h"
#include "sql/datetime/time_zone.h"
#include "sql/value/value_text.h"

namespace orvanta::sql::eval {
namespace {



// Supplies the current time, converts between temporal types, builds dates and times from parts,
// and subtracts or rebalances intervals. The local current-time functions take one instant, shift
// it by the session zone's offset and split it into a day and a time of day, while the plain now
// and current-timestamp functions return the instant unshifted. Conversions and differences first
// bring their arguments to microsecond timestamps. Sums are carried in 64 bits or wider and
// checked before they are narrowed, and infinite timestamps must be filtered out before any day
// arithmetic.
SqlError out_of_range(const char* what) { return SqlError::InvalidValue{what}; }

// A local day number counted from 1970-01-01 and the microseconds since that local midnight. Both
// must come from the same instant, or a reading near midnight could pair one day with the time of
// another.
struct LocalParts {
  std::int32_t days;
  std::int64_t time_of_day;
};

Result<LocalParts, SqlError> to_local(std::int64_t micros) {
  if (micros < kMinLibraryInstant || micros > kMaxLibraryInstant) {
    return std::unexpected(SqlError::InvalidTimestampLiteral{
        fmt::format("instant {} is outside the range of civil times", micros)});
  }
  // With no session zone set, UTC is used.
  const TimeZone zone = current_session_zone().value_or(TimeZone::utc());
  const std::int64_t seconds = floor_div(micros, 1'000'000);
  // Because seconds was floored, sub lies in 0 to 999'999 even before 1970: -1 microsecond is
  // second -1 with sub 999'999. That keeps sub * 1000 within 32 unsigned bits.
  const std::int64_t sub = micros - seconds * 1'000'000;
  const std::int64_t local = seconds + zone.offset_at(seconds, static_cast<std::uint32_t>(sub * 1000));
  const std::int64_t day = floor_div(local, 86'400);
  // The offset is in whole seconds, so the fraction is added back untouched. Instant 0 at offset
  // -3600 becomes day -1 at 23:00.
  return LocalParts{static_cast<std::int32_t>(day), (local - day * 86'400) * 1'000'000 + sub};
}

Result<LocalParts, SqlError> local_now() { return to_local(statement_clock_or_now()); }

Result<std::int64_t, SqlError> combine_date_time(std::int64_t days, std::int64_t micros) {
  std::int64_t out = 0;
  // The steps short-circuit, so the addition only runs on a valid product. A sum equal to a
  // sentinel is refused as well, since it would otherwise read as infinity.
  if (__builtin_mul_overflow(days, kMicrosPerDay, &out) || __builtin_add_overflow(out, micros, &out) ||
      out == kTimestampInfinity || out == kTimestampNegInfinity) {
    return std::unexpected(out_of_range("timestamp out of range"));
  }
  return out;
}

// Rounds half away from zero: half a unit is added in the direction of the sign, then the
// remainder is cut. At precision 3, 1'234'500 becomes 1'235'000 and -1'234'500 becomes -1'235'000.
Result<std::int64_t, SqlError> round_to_precision(std::int64_t micros, std::int64_t p) {
  if (p < 0 || p > 6) return std::unexpected(SqlError::InvalidValue{fmt::format("time precision {} must be between 0 and 6", p)});
  if (p == 6) return micros;
  std::int64_t unit = 1;
  for (std::int64_t i = p; i < 6; ++i) unit *= 10;
  const std::int64_t half = unit / 2;
  std::int64_t shifted = 0;
  // Near the ends of the 64-bit range the half unit itself may not fit, which is reported instead
  // of wrapping.
  if (micros >= 0 ? __builtin_add_overflow(micros, half, &shifted) : __builtin_sub_overflow(micros, half, &shifted)) {
    return std::unexpected(SqlError::IntegerOverflow{});
  }
  return shifted - shifted % unit;
}

// The optional precision argument of the current-time functions.
Result<std::int64_t, SqlError> with_precision(const FunctionCall& c, std::int64_t micros) {
  if (c.args.empty()) return micros;
  const Value& p = c.args[0];
  if (!p.is(TypeTag::Integer)) return std::unexpected(type_mismatch("INTEGER precision", p));
  const std::int64_t n = p.as_integer();
  // The range is tested here, ahead of the same test in round_to_precision, so that the message
  // can name the SQL function called.
  if (n < 0 || n > 6) {
    return std::unexpected(SqlError::InvalidValue{fmt::format("{} precision {} must be between 0 and 6", c.name, n)});
  }
  return round_to_precision(micros, n);
}

Result<std::int64_t, SqlError> timestamp_of_temporal(const Value& v) {
  if (v.is(TypeTag::Timestamp)) return v.as_timestamp();
  if (v.is(TypeTag::Date)) return date_to_timestamp(v.as_date());
  return std::unexpected(type_mismatch("TIMESTAMP or DATE", v));
}

bool is_infinite(std::int64_t ts) { return ts == kTimestampInfinity || ts == kTimestampNegInfinity; }

// Infinity has no day count or number of seconds, so it is refused here under the name of the
// calling function.
Result<std::int64_t, SqlError> julian_or_epoch_source(const Value& v, std::string_view name) {
  const std::int64_t ts = ORV_TRY(timestamp_of_temporal(v));
  if (is_infinite(ts)) {
    return std::unexpected(SqlError::InvalidValue{fmt::format("{} is not defined for infinite timestamps", name)});
  }
  return ts;
}

// Folds ASCII letters only and does not depend on the locale. Equal lengths are required first, as
// the loop indexes both strings.
bool datetime_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Callers compute months and days in 64 bits, so carries cannot wrap. Only a pair that fits 32
// bits is narrowed; the microseconds go through as given.
Result<Value, SqlError> interval_checked(std::int64_t months, std::int64_t days, std::int64_t micros) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (months < kMin || months > kMax || days < kMin || days > kMax) {
    return std::unexpected(out_of_range("interval out of range"));
  }
  return Value::interval(static_cast<std::int32_t>(months), static_cast<std::int32_t>(days), micros);
}

Result<Interval, SqlError> interval_arg(const Value& v) {
  if (!v.is(TypeTag::Interval)) return std::unexpected(type_mismatch("INTERVAL", v));
  return v.as_interval();
}

Result<std::int64_t, SqlError> make_int_arg(const Value& v, std::string_view label) {
  if (!v.is(TypeTag::Integer)) return std::unexpected(type_mismatch(fmt::format("INTEGER ({})", label), v));
  return v.as_integer();
}

// Days since 1970-01-01 of a proleptic Gregorian date, or none.
std::optional<std::int32_t> date_from_ymd(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Month and day are bounded before the casts to unsigned below, which would turn negative values
  // into large positive ones.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  if (year < -5'900'000 || year > 5'900'000) return std::nullopt;  // far beyond 32-bit days
  // The month's length depends on the year, so 29 February passes in 2024 and fails in 2023.
  if (day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  const std::int64_t d = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Leaves out the two sentinels as well as anything beyond them, so a constructed date is always
  // finite.
  if (d <= kDateNegInfinity || d >= kDateInfinity) return std::nullopt;
  return static_cast<std::int32_t>(d);
}

Result<std::int32_t, SqlError> make_date(std::string_view label, std::int64_t y, std::int64_t m, std::int64_t d) {
  const auto fail = [&] {
    return std::unexpected(SqlError::InvalidDateLiteral{fmt::format("{}: date field value out of range: {}-{}-{}", label, y, m, d)});
  };
  // Casting to unsigned turns negatives into huge numbers, so one comparison rejects both ends.
  // This is a coarse filter; date_from_ymd applies the real month and day limits. Year 0 is
  // refused because input years have no zero.
  if (static_cast<std::uint64_t>(d) > 255 || static_cast<std::uint64_t>(m) > 255 || y == 0) return fail();
  // Written year -1 is astronomical year 0, and -2 is -1.
  const std::int64_t astronomical = y < 0 ? y + 1 : y;
  if (astronomical < std::numeric_limits<std::int32_t>::min() || astronomical > std::numeric_limits<std::int32_t>::max()) {
    return fail();
  }
  const auto days = date_from_ymd(astronomical, m, d);
  if (!days) return fail();
  return *days;
}

Result<std::int64_t, SqlError> make_time(std::string_view label, std::int64_t h, std::int64_t m, const Value& s) {
  std::int64_t micros = 0;
  bool ok = true;
  if (s.is(TypeTag::Integer)) {
    ok = !__builtin_mul_overflow(s.as_integer(), 1'000'000, &micros);
  } else if (s.is(TypeTag::Real)) {
    // Rounds to a whole microsecond under the current floating-point mode, which by default sends
    // ties to the even neighbour.
    const double r = std::nearbyint(s.as_real() * 1'000'000.0);
    if (std::isnan(r)) {
      // Converting a NaN or an out-of-range double to an integer is undefined, so those cases are
      // handled before the cast. The clamped extremes then fail the seconds check below.
      ok = false;
    } else if (r >= 9223372036854775808.0) {
      micros = std::numeric_limits<std::int64_t>::max();
    } else if (r < -9223372036854775808.0) {
      micros = std::numeric_limits<std::int64_t>::min();
    } else {
      micros = static_cast<std::int64_t>(r);
    }
  } else {
    return std::unexpected(type_mismatch("numeric seconds", s));
  }
  // Hour 24 and second 60 pass this check as end points, so 10:59:60 becomes 11:00:00. The
  // unsigned casts also refuse negative parts.
  ok = ok && static_cast<std::uint64_t>(h) <= 24 && static_cast<std::uint64_t>(m) <= 59 &&
       static_cast<std::uint64_t>(micros) <= 60'000'000;
  // The sum is only formed once the parts are known to be small, so a huge hour cannot overflow
  // it. 24:00:00 is accepted as exactly one day, while 24:00:01 fails the comparison that follows.
  const std::int64_t total = ok ? h * 3'600'000'000 + m * 60'000'000 + micros : 0;
  if (!ok || total > kMicrosPerDay) {
    return std::unexpected(SqlError::InvalidTimeLiteral{
        fmt::format("{}: time field value out of range: {}:{}:{}", label, h, m, s.to_display())});
  }
  return total;
}

// The match ignores case but not surrounding spaces. Callers test it before parsing text, so "now"
// never reaches the literal parsers.
bool is_now(const Value& v) { return v.is(TypeTag::Text) && datetime_iequals(v.as_text(), "now"); }

Result<std::int64_t, SqlError> seconds_to_micros(std::int64_t n) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(n, 1'000'000, &out)) return std::unexpected(out_of_range("timestamp out of range"));
  return out;
}

}  // namespace

Result<Value, SqlError> fn_now(const FunctionCall&) { return Value::timestamp(statement_clock_or_now()); }

Result<Value, SqlError> fn_current_timestamp(const FunctionCall& c) {
  return Value::timestamp(ORV_TRY(with_precision(c, statement_clock_or_now())));
}

// Rounding follows the joining of day and time, so a carry reaches the date: 23:59:59.6 at
// precision 0 becomes midnight of the next day.
Result<Value, SqlError> fn_localtimestamp(const FunctionCall& c) {
  const LocalParts now = ORV_TRY(local_now());
  const std::int64_t ts = ORV_TRY(combine_date_time(now.days, now.time_of_day));
  return Value::timestamp(ORV_TRY(with_precision(c, ts)));
}

// Here only the time of day is rounded, so 23:59:59.6 at precision 0 becomes 86'400'000'000
// microseconds, a full day, and is not wrapped to zero.
Result<Value, SqlError> fn_current_time(const FunctionCall& c) {
  const LocalParts now = ORV_TRY(local_now());
  return Value::time(ORV_TRY(with_precision(c, now.time_of_day)));
}

Result<Value, SqlError> fn_current_date(const FunctionCall&) {
  return Value::date(ORV_TRY(local_now()).days);
}

Result<Value, SqlError> fn_date(const FunctionCall& c) {
  if (c.args.empty() || is_now(c.args[0])) return Value::date(ORV_TRY(local_now()).days);
  const Value& x = c.args[0];
  if (x.is(TypeTag::Text)) return Value::date(ORV_TRY(parse_date(x.as_text())));
  if (x.is(TypeTag::Date)) return x;
  std::int64_t ts = 0;
  if (x.is(TypeTag::Timestamp)) {
    ts = x.as_timestamp();
    // Infinity maps to infinity explicitly; the division below would give an ordinary finite day.
    if (ts == kTimestampInfinity) return Value::date(kDateInfinity);
    if (ts == kTimestampNegInfinity) return Value::date(kDateNegInfinity);
  } else if (x.is(TypeTag::Integer)) {
    // Integers are seconds since 1970-01-01. With the floor below, -1 falls on 1969-12-31.
    ts = ORV_TRY(seconds_to_micros(x.as_integer()));
  } else {
    return std::unexpected(type_mismatch("TIMESTAMP, DATE, TEXT, or INTEGER", x));
  }
  return Value::date(static_cast<std::int32_t>(floor_div(ts, kMicrosPerDay)));
}

Result<Value, SqlError> fn_time(const FunctionCall& c) {
  if (c.args.empty() || is_now(c.args[0])) return Value::time(ORV_TRY(local_now()).time_of_day);
  const Value& x = c.args[0];
  if (x.is(TypeTag::Text)) return Value::time(ORV_TRY(parse_time(x.as_text())));
  if (x.is(TypeTag::Time)) return x;
  if (x.is(TypeTag::Timestamp)) {
    // An infinite timestamp has no time of day, so the answer is NULL and not an error.
    if (is_infinite(x.as_timestamp())) return Value::null();
    // The floored modulo keeps the result non-negative: -1 microsecond is 23:59:59.999999.
    return Value::time(floor_mod(x.as_timestamp(), kMicrosPerDay));
  }
  return std::unexpected(type_mismatch("TIMESTAMP, TIME, or TEXT", x));
}

// Without an argument, or with "now", the result is local wall-clock time. Dates become midnight,
// and integers are read as epoch seconds with the multiplication checked.
Result<Value, SqlError> fn_datetime(const FunctionCall& c) {
  if (c.args.empty() || is_now(c.args[0])) {
    const LocalParts now = ORV_TRY(local_now());
    return Value::timestamp(ORV_TRY(combine_date_time(now.days, now.time_of_day)));
  }
  const Value& x = c.args[0];
  if (x.is(TypeTag::Text)) return Value::timestamp(ORV_TRY(parse_timestamp(x.as_text())));
  if (x.is(TypeTag::Timestamp)) return x;
  if (x.is(TypeTag::Date)) return Value::timestamp(ORV_TRY(date_to_timestamp(x.as_date())));
  if (x.is(TypeTag::Integer)) return Value::timestamp(ORV_TRY(seconds_to_micros(x.as_integer())));
  return std::unexpected(type_mismatch("TIMESTAMP, DATE, TEXT, or INTEGER", x));
}

Result<Value, SqlError> fn_julianday(const FunctionCall& c) {
  const std::int64_t ts = ORV_TRY(julian_or_epoch_source(c.args[0], "JULIANDAY"));
  const auto day = static_cast<std::int32_t>(floor_div(ts, kMicrosPerDay));
  // Julian days begin at noon, so midnight of 1970-01-01 is 2440587.5 and noon that day is
  // 2440588.0. The time of day is added separately as a fraction of 86'400'000'000 microseconds.
  return Value::real(static_cast<double>(day) + 2'440'587.5 + static_cast<double>(floor_mod(ts, kMicrosPerDay)) / 86'400'000'000.0);
}

Result<Value, SqlError> fn_unixepoch(const FunctionCall& c) {
  const std::int64_t ts = ORV_TRY(julian_or_epoch_source(c.args[0], "UNIXEPOCH"));
  // The modifier switches the result from INTEGER to REAL so the fraction survives. Any other
  // second argument has no effect.
  if (c.args.size() >= 2 && c.args[1].is(TypeTag::Text) &&
      (datetime_iequals(c.args[1].as_text(), "subsecond") || datetime_iequals(c.args[1].as_text(), "subsec"))) {
    return Value::real(static_cast<double>(ts) / 1'000'000.0);
  }
  // This division truncates towards zero, so -1.5 seconds gives -1.
  return Value::integer(ts / 1'000'000);
}

Result<Value, SqlError> fn_timediff(const FunctionCall& c) {
  if (c.args[0].is_null() || c.args[1].is_null()) return Value::null();
  const std::int64_t a = ORV_TRY(timestamp_of_temporal(c.args[0]));
  const std::int64_t b = ORV_TRY(timestamp_of_temporal(c.args[1]));
  const Interval diff = ORV_TRY(timestamp_diff(a, b));
  // The day and microsecond parts may differ in sign, so they are merged and split again. One day
  // and -1 hour becomes 0 days and 23 hours. The 128-bit sum leaves room for any pair of parts.
  const __int128 total = static_cast<__int128>(diff.days) * kMicrosPerDay + diff.micros;
  const auto days = static_cast<std::int64_t>(total / kMicrosPerDay);
  const auto rest = static_cast<std::int64_t>(total % kMicrosPerDay);
  // With zero whole days the sign can only come from the remainder, as in a difference of -1 hour.
  const char sign = (days < 0 || (days == 0 && rest < 0)) ? '-' : '+';
  const std::uint64_t r = rest < 0 ? -static_cast<std::uint64_t>(rest) : rest;
  return Value::text(fmt::format("{}{:04}-00-00 {:02}:{:02}:{:02}.{:06}", sign, days < 0 ? -days : days,
                                 r / 3'600'000'000, r % 3'600'000'000 / 60'000'000, r % 60'000'000 / 1'000'000,
                                 r % 1'000'000));
}

Result<Value, SqlError> fn_age(const FunctionCall& c) {
  for (const Value& v : c.args) {
    if (v.is_null()) return Value::null();
  }
  std::int64_t a = 0;
  std::int64_t b = 0;
  if (c.args.size() == 1) {
    // With one argument the age is counted from midnight of the current local date, so it does not
    // change during the day.
    a = ORV_TRY(date_to_timestamp(ORV_TRY(local_now()).days));
    b = ORV_TRY(timestamp_of_temporal(c.args[0]));
  } else {
    a = ORV_TRY(timestamp_of_temporal(c.args[0]));
    b = ORV_TRY(timestamp_of_temporal(c.args[1]));
  }
  if (is_infinite(a) || is_infinite(b)) return std::unexpected(out_of_range("cannot subtract infinite timestamps"));
  // The subtraction always runs later minus earlier, field by field; the sign is put back on every
  // part at the end.
  const std::int64_t sign = a >= b ? 1 : -1;
  const CivilDate da = civil_from_days(floor_div(a, kMicrosPerDay));
  const CivilDate db = civil_from_days(floor_div(b, kMicrosPerDay));
  std::int64_t years = sign * (da.year - db.year);
  std::int64_t months = sign * (static_cast<std::int64_t>(da.month) - db.month);
  std::int64_t days = sign * (static_cast<std::int64_t>(da.day) - db.day);
  std::int64_t time = sign * (floor_mod(a, kMicrosPerDay) - floor_mod(b, kMicrosPerDay));
  if (time < 0) {
    days -= 1;
    time += kMicrosPerDay;
  }
  // Borrowed days have the length of the earlier date's month. From 2024-01-31 to 2024-03-01 the
  // raw difference is 2 months and -30 days; January lends 31, leaving 1 month and 1 day.
  const CivilDate& earlier = sign > 0 ? db : da;
  const unsigned borrow = days_in_month(earlier.year, earlier.month);
  // The earlier day is at most borrow and the time step takes at most one more day, so days is
  // never below -borrow and a single pass is enough.
  while (days < 0) {
    days += borrow;
    months -= 1;
  }
  while (months < 0) {
    months += 12;
    years -= 1;
  }
  return interval_checked(sign * (months + 12 * years), sign * days, sign * time);
}

Result<Value, SqlError> fn_justify_hours(const FunctionCall& c) {
  const Interval iv = ORV_TRY(interval_arg(c.args[0]));
  // Whole days move out of the microseconds, so 36 hours gives 1 day and 12 hours. The sum is
  // widened because the carry can exceed 32 bits.
  std::int64_t d = static_cast<std::int64_t>(iv.days) + iv.micros / kMicrosPerDay;
  std::int64_t t = iv.micros % kMicrosPerDay;
  // Days and time must end with the same sign. One day and -1 hour becomes 0 days and 23 hours;
  // the other branch mirrors this for negative days.
  if (d > 0 && t < 0) {
    t += kMicrosPerDay;
    d -= 1;
  } else if (d < 0 && t > 0) {
    t -= kMicrosPerDay;
    d += 1;
  }
  return interval_checked(iv.months, d, t);
}

Result<Value, SqlError> fn_justify_days(const FunctionCall& c) {
  const Interval iv = ORV_TRY(interval_arg(c.args[0]));
  // Every 30 days count as a month whatever the calendar says: 35 days becomes 1 month and 5 days.
  // The time part is not touched.
  std::int64_t m = static_cast<std::int64_t>(iv.months) + iv.days / 30;
  std::int64_t d = iv.days % 30;
  // One month and -5 days becomes 0 months and 25 days, so the two parts do not disagree in sign.
  if (m > 0 && d < 0) {
    d += 30;
    m -= 1;
  } else if (m < 0 && d > 0) {
    d -= 30;
    m += 1;
  }
  return interval_checked(m, d, iv.micros);
}

Result<Value, SqlError> fn_justify_interval(const FunctionCall& c) {
  const Interval iv = ORV_TRY(interval_arg(c.args[0]));
  std::int64_t m = iv.months;
  std::int64_t d = iv.days;
  std::int64_t t = iv.micros;
  // When days and time agree in sign, whole months leave the day count first. Days carried over
  // from the time are folded by the second division below.
  if ((d > 0 && t > 0) || (d < 0 && t < 0)) {
    m += d / 30;
    d %= 30;
  }
  d += t / kMicrosPerDay;
  t %= kMicrosPerDay;
  m += d / 30;
  d %= 30;
  // The month is settled before the day, because lending 30 days can make d positive and so
  // trigger the next step. One month and -1 hour goes to 30 days and -1 hour, then to 29 days and
  // 23 hours. Testing t when d is 0 catches exactly this case.
  if (m > 0 && (d < 0 || (d == 0 && t < 0))) {
    d += 30;
    m -= 1;
  } else if (m < 0 && (d > 0 || (d == 0 && t > 0))) {
    d -= 30;
    m += 1;
  }
  if (d > 0 && t < 0) {
    t += kMicrosPerDay;
    d -= 1;
  } else if (d < 0 && t > 0) {
    t -= kMicrosPerDay;
    d += 1;
  }
  return interval_checked(m, d, t);
}

Result<Value, SqlError> fn_make_date(const FunctionCall& c) {
  // The arguments are checked from left to right, so the first one of the wrong type decides the
  // error.
  const std::int64_t y = ORV_TRY(make_int_arg(c.args[0], "MAKE_DATE year"));
  const std::int64_t m = ORV_TRY(make_int_arg(c.args[1], "MAKE_DATE month"));
  const std::int64_t d = ORV_TRY(make_int_arg(c.args[2], "MAKE_DATE day"));
  return Value::date(ORV_TRY(make_date("make_date", y, m, d)));
}

Result<Value, SqlError> fn_make_time(const FunctionCall& c) {
  const std::int64_t h = ORV_TRY(make_int_arg(c.args[0], "MAKE_TIME hour"));
  const std::int64_t m = ORV_TRY(make_int_arg(c.args[1], "MAKE_TIME minute"));
  return Value::time(ORV_TRY(make_time("make_time", h, m, c.args[2])));
}

Result<Value, SqlError> fn_make_timestamp(const FunctionCall& c) {
  const std::int64_t y = ORV_TRY(make_int_arg(c.args[0], "MAKE_TIMESTAMP year"));
  const std::int64_t mo = ORV_TRY(make_int_arg(c.args[1], "MAKE_TIMESTAMP month"));
  const std::int64_t d = ORV_TRY(make_int_arg(c.args[2], "MAKE_TIMESTAMP day"));
  // The date is validated before the time arguments are even type-checked, so an impossible date
  // is reported ahead of a bad hour.
  const std::int32_t days = ORV_TRY(make_date("make_timestamp", y, mo, d));
  const std::int64_t h = ORV_TRY(make_int_arg(c.args[3], "MAKE_TIMESTAMP hour"));
  const std::int64_t mi = ORV_TRY(make_int_arg(c.args[4], "MAKE_TIMESTAMP min"));
  const std::int64_t t = ORV_TRY(make_time("make_timestamp", h, mi, c.args[5]));
  // A time of 24:00:00 is a full day and so yields midnight of the following date. The sum is
  // checked because valid dates reach far beyond the timestamp range.
  return Value::timestamp(ORV_TRY(combine_date_time(days, t)));
}

}  // namespace orvanta::sql::eval
