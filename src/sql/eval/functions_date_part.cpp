// DATE_TRUNC and DATE_PART / DATEPART / EXTRACT. Unit and field names are
// trimmed of Unicode white space and ASCII lower-cased before matching;
// messages quote the normalised name. Years are astronomical inside.
#include <fmt/core.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "sql/datetime/civil_calendar.h"
#include "sql/eval/function_call.h"
#include "sql/datetime/time_zone.h"
#include "sql/value/value_cast.h"

namespace orvanta::sql::eval {
namespace {

// Truncates temporal values to a calendar or clock unit and reads single fields out of them. Both
// entry functions settle nulls and the type of the name first, normalise the name, then branch on
// the value's type tag. A timestamp is split by floor division into a day number and a
// non-negative time of day, so instants before 1970 go through the same day-level code as dates.
// Infinite dates and timestamps are sentinel integers and have to be caught before that split.
// Truncation in a named zone shifts the instant to local time, truncates there and converts back.
constexpr std::int64_t kDay = kMicrosPerDay;


// Only the bytes A to Z are shifted, so multi-byte UTF-8 text passes through unchanged and simply
// fails to match a unit. " Month " becomes "month".
std::string normalise(std::string_view name) {
  std::string out(trim_unicode_space(name));
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

// The sentinels are ordinary integers to the calendar arithmetic, so a missed test would turn
// infinity into a finite date.
bool is_infinite_ts(std::int64_t v) { return v == kTimestampInfinity || v == kTimestampNegInfinity; }
bool is_infinite_date(std::int32_t v) { return v == kDateInfinity || v == kDateNegInfinity; }

// The time-of-day units and their microsecond widths.
std::optional<std::int64_t> time_unit(std::string_view u) {
  // An empty result means a calendar unit or an unknown name. Callers use that to choose between
  // plain modulo arithmetic and the calendar path.
  if (u == "hour") return 3'600'000'000;
  if (u == "minute") return 60'000'000;
  if (u == "second") return 1'000'000;
  if (u == "milliseconds") return 1'000;
  if (u == "microseconds") return 1;
  return std::nullopt;
}

// Day number of the first day of a period. The strict comparisons keep a finite result from
// landing on an infinity sentinel, and make the narrowing to 32 bits lossless.
Result<std::int32_t, SqlError> ymd_or(std::int64_t y, unsigned m, unsigned d, std::string_view unit) {
  if (is_valid_civil_date(y, m, d)) {
    const std::int64_t days = days_from_civil(y, m, d);
    if (days > kDateNegInfinity && days < kDateInfinity) return static_cast<std::int32_t>(days);
  }
  return std::unexpected(SqlError::InvalidValue{fmt::format("date_trunc {}", unit)});
}

// Centuries and millennia begin in years ending in 1, so 2000 with span 100 gives 1901 and 2001
// gives 2001. For astronomical years up to 0 the division runs on -y: both 0 and -99 give -99,
// while -100 gives -199.
std::int64_t first_year(std::int64_t y, std::int64_t span) {
  return y >= 1 ? (y - 1) / span * span + 1 : -((-y) / span) * span - (span - 1);
}

// Infinite dates return before the unit is examined, so an unknown unit is not reported for them.
// Clock units leave a date as it is, because it has no time part to cut.
Result<std::int32_t, SqlError> date_trunc_date(std::string_view unit, std::int32_t days) {
  if (is_infinite_date(days)) return days;
  if (unit == "day" || time_unit(unit)) return days;
  if (unit == "week") {
    // Day 0 is a Thursday; adding 3 makes Monday the zero of the modulo. Day 0 therefore goes back
    // 3 days to Monday 1969-12-29. The sum is done in 64 bits so that it cannot wrap near the
    // largest date.
    const std::int64_t out = static_cast<std::int64_t>(days) - floor_mod(static_cast<std::int64_t>(days) + 3, 7);
    // Stepping back up to six days from the earliest dates can reach or pass the negative
    // sentinel.
    if (out <= kDateNegInfinity || out >= kDateInfinity) return std::unexpected(SqlError::InvalidValue{"date out of range"});
    return static_cast<std::int32_t>(out);
  }
  const CivilDate c = civil_from_days(days);
  if (unit == "month") return ymd_or(c.year, c.month, 1, unit);
  // Integer division groups the months in threes: August gives 7 / 3 * 3 + 1 = 7, which is July.
  if (unit == "quarter") return ymd_or(c.year, (c.month - 1) / 3 * 3 + 1, 1, unit);
  if (unit == "year") return ymd_or(c.year, 1, 1, unit);
  // Flooring puts year -5 in the decade starting at -10; plain division would move it forward to
  // 0.
  if (unit == "decade") return ymd_or(floor_div(c.year, 10) * 10, 1, 1, unit);
  if (unit == "century") return ymd_or(first_year(c.year, 100), 1, 1, unit);
  if (unit == "millennium") return ymd_or(first_year(c.year, 1000), 1, 1, unit);
  return std::unexpected(SqlError::InvalidDateTruncUnit{std::string(unit)});
}

Result<std::int64_t, SqlError> date_trunc_timestamp(std::string_view unit, std::int64_t micros) {
  if (is_infinite_ts(micros)) return micros;
  const std::int64_t day = floor_div(micros, kDay);
  const std::int64_t tod = floor_mod(micros, kDay);
  std::int64_t out = 0;
  // tod is non-negative, so the cut goes towards the past before 1970 too: -1 microsecond
  // truncated to the hour becomes -3'600'000'000.
  if (const auto width = time_unit(unit)) {
    // Back from the instant itself: day * kDay leaves the 64-bit range on
    // the earliest day.
    if (__builtin_sub_overflow(micros, tod % *width, &out)) out = kTimestampNegInfinity;
  } else {
    // A 64-bit microsecond count spans only about 107 million days either way, so the day number
    // fits 32 bits.
    const std::int32_t d = ORV_TRY(date_trunc_date(unit, static_cast<std::int32_t>(day)));
    // The infinity stored here only marks the overflow; the check below turns either sentinel into
    // an error.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(d), kDay, &out)) out = kTimestampInfinity;
  }
  if (is_infinite_ts(out)) return std::unexpected(SqlError::InvalidValue{"timestamp out of range"});
  return out;
}

Result<std::int64_t, SqlError> date_trunc_in_zone(std::string_view unit, std::int64_t micros,
                                                  std::string_view zone_text) {
  // The zone is parsed before the infinity test, so a bad zone name is an error even for an
  // infinite timestamp.
  const TimeZone zone = ORV_TRY(parse_time_zone(zone_text));
  if (is_infinite_ts(micros)) return micros;
  if (micros < kMinLibraryInstant || micros > kMaxLibraryInstant) {
    return std::unexpected(SqlError::InvalidValue{fmt::format("ts: instant {} is outside the range of civil times", micros)});
  }
  const std::int64_t seconds = floor_div(micros, 1'000'000);
  const std::int64_t offset = static_cast<std::int64_t>(zone.offset_at(seconds)) * 1'000'000;
  const std::int64_t t = ORV_TRY(date_trunc_timestamp(unit, micros + offset));
  // Clock units go back with the offset of the original instant, so the zone is not consulted
  // again. At offset +5:30, 10:45 UTC is 16:15 local, truncates to 16:00 and returns as 10:30 UTC.
  if (time_unit(unit)) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(t, offset, &out)) {
      return std::unexpected(SqlError::InvalidValue{"date_trunc timestamp overflow"});
    }
    return out;
  }
  if (t < kMinLibraryInstant || t > kMaxLibraryInstant) {
    return std::unexpected(SqlError::InvalidValue{fmt::format("instant {} is outside the range of civil times", t)});
  }
  // t is midnight (or the first of a period) on the local calendar.
  const CivilDate d = civil_from_days(floor_div(t, kDay));
  CivilDateTime local;
  local.year = d.year;
  local.month = d.month;
  local.day = d.day;
  // The local date is resolved through the zone instead of subtracting offset, which was looked up
  // for the input instant. A July instant truncated to the year lands in January, where another
  // offset may apply.
  return zoned_to_micros(local, zone);
}

Result<Value, SqlError> date_trunc_value(std::string_view unit, const Value& v) {
  if (v.is(TypeTag::Time)) {
    const auto width = time_unit(unit);
    // A TIME has no calendar part, so "day" and longer units are errors here, unlike for dates.
    if (!width) return std::unexpected(SqlError::InvalidDateTruncUnit{fmt::format("{} is invalid for TIME", unit)});
    return Value::time(v.as_time() / *width * *width);
  }
  if (v.is(TypeTag::Date)) return Value::date(ORV_TRY(date_trunc_date(unit, v.as_date())));
  if (v.is(TypeTag::Timestamp)) return Value::timestamp(ORV_TRY(date_trunc_timestamp(unit, v.as_timestamp())));
  if (v.is(TypeTag::Interval)) {
    Interval iv = v.as_interval();
    if (const auto width = time_unit(unit)) {
      // Division truncates towards zero, so -90 minutes cut to the hour is -60 minutes. Months and
      // days are kept.
      iv.micros = iv.micros / *width * *width;
      return Value::interval(iv);
    }
    if (unit == "day") return Value::interval(iv.months, iv.days, 0);
    // The width of the unit in months; names still at 0 after the tests, "week" among them, are
    // refused.
    std::int32_t span = 0;
    if (unit == "month") span = 1;
    if (unit == "quarter") span = 3;
    if (unit == "year") span = 12;
    if (unit == "decade") span = 120;
    if (unit == "century") span = 1'200;
    if (unit == "millennium") span = 12'000;
    if (span == 0) return std::unexpected(SqlError::InvalidDateTruncUnit{std::string(unit)});
    // 17 months cut to quarters is 15, and -17 cut to years is -12. The days and microseconds are
    // dropped.
    return Value::interval(iv.months / span * span, 0, 0);
  }
  return std::unexpected(type_mismatch("temporal type", v));
}

// Whole seconds stay INTEGER and others become REAL: 2'000'000 gives 2 and 1'500'000 gives 1.5.
Value seconds_value(std::int64_t micros) {
  if (micros % 1'000'000 == 0) return Value::integer(micros / 1'000'000);
  return Value::real(static_cast<double>(micros) / 1'000'000.0);
}

// Expects a time of day. The sub-minute fields include the whole seconds: at 12.345678 seconds,
// "milliseconds" is 12345.678 and "microseconds" is 12345678.
Result<Value, SqlError> extract_time_field(std::string_view field, std::int64_t micros) {
  const std::int64_t s = micros % 60'000'000;
  const std::int64_t whole = s / 1'000'000;
  const std::int64_t frac = s % 1'000'000;
  if (field == "hour") return Value::integer(micros / 3'600'000'000);
  if (field == "minute") return Value::integer(micros % 3'600'000'000 / 60'000'000);
  if (field == "second") {
    if (frac == 0) return Value::integer(whole);
    return Value::real(static_cast<double>(frac) / 1'000'000.0 + static_cast<double>(whole));
  }
  if (field == "milliseconds") return Value::real(static_cast<double>(frac) / 1'000.0 + static_cast<double>(whole * 1'000));
  if (field == "microseconds") return Value::integer(whole * 1'000'000 + frac);
  if (field == "epoch") return seconds_value(micros);
  return std::unexpected(SqlError::InvalidExtractField{fmt::format("{} from TIME", field)});
}

// There is no year zero in the output: astronomical 0 is reported as -1, and -1 as -2.
std::int64_t reported_year(std::int64_t y) { return y > 0 ? y : y - 1; }

std::optional<std::int64_t> extract_date_field(std::string_view field, std::int64_t days) {
  const CivilDate c = civil_from_days(days);
  const std::int64_t y = c.year;
  // Monday is 1 and Sunday 7; day 0 gives 3 + 1 = 4, a Thursday. The "dow" field below maps Sunday
  // to 0 by taking this modulo 7.
  const std::int64_t isodow = floor_mod(days + 3, 7) + 1;
  if (field == "day") return c.day;
  if (field == "month") return c.month;
  if (field == "year") return reported_year(y);
  if (field == "quarter") return (c.month - 1) / 3 + 1;
  if (field == "dow") return isodow % 7;
  if (field == "isodow") return isodow;
  if (field == "doy") return days - days_from_civil(y, 1, 1) + 1;
  if (field == "week" || field == "isoyear") {
    // An ISO week belongs to the year that holds its Thursday. Friday 2021-01-01 has its Thursday
    // on 2020-12-31, so it is week 53 of ISO year 2020.
    const std::int64_t thursday = days - isodow + 4;
    const std::int64_t iso_year = civil_from_days(thursday).year;
    if (field == "isoyear") return reported_year(iso_year);
    return (thursday - days_from_civil(iso_year, 1, 1)) / 7 + 1;
  }
  if (field == "decade") return floor_div(y, 10);
  // 2000 is in century 20 and 2001 in 21. Years 0 to -99 give -1, so no century is numbered zero;
  // the millennium line works alike.
  if (field == "century") return y >= 1 ? (y - 1) / 100 + 1 : -((-y) / 100) - 1;
  if (field == "millennium") return y >= 1 ? (y - 1) / 1000 + 1 : -((-y) / 1000) - 1;
  if (field == "julian") return days + 2'440'588;
  return std::nullopt;
}

// Fields that grow without bound follow the sign of the infinity, while recurring ones such as
// month or hour have no value and give NULL. Unknown names remain errors.
Result<Value, SqlError> extract_infinite(std::string_view field, bool positive, std::string_view type) {
  for (std::string_view f : {"year", "isoyear", "decade", "century", "millennium", "epoch", "julian"}) {
    if (f == field) return Value::real(positive ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
  }
  for (std::string_view f : {"day", "dow", "doy", "hour", "minute", "second", "week", "month", "quarter", "isodow",
                             "milliseconds", "microseconds"}) {
    if (f == field) return Value::null();
  }
  return std::unexpected(SqlError::InvalidExtractField{fmt::format("{} from {}", field, type)});
}

Result<Value, SqlError> extract_field(std::string_view field, const Value& v) {
  if (v.is(TypeTag::Time)) return extract_time_field(field, v.as_time());
  if (v.is(TypeTag::Date)) {
    const std::int32_t days = v.as_date();
    if (is_infinite_date(days)) return extract_infinite(field, days == kDateInfinity, "DATE");
    if (time_unit(field)) return Value::integer(0);
    // Widened before multiplying, since the seconds of a 32-bit day count can exceed 32 bits.
    if (field == "epoch") return Value::integer(static_cast<std::int64_t>(days) * 86'400);
    if (const auto n = extract_date_field(field, days)) return Value::integer(*n);
    return std::unexpected(SqlError::InvalidExtractField{fmt::format("{} from DATE", field)});
  }
  if (v.is(TypeTag::Timestamp)) {
    const std::int64_t micros = v.as_timestamp();
    if (is_infinite_ts(micros)) return extract_infinite(field, micros == kTimestampInfinity, "TIMESTAMP");
    const std::int64_t day = floor_div(micros, kDay);
    const std::int64_t tod = floor_mod(micros, kDay);
    if (time_unit(field)) return extract_time_field(field, tod);
    if (field == "epoch") return seconds_value(micros);
    // A time past midnight adds a fraction of a day, 0.5 at noon. Exact midnight falls through to
    // the integer form.
    if (field == "julian" && tod != 0) {
      return Value::real(static_cast<double>(tod) / 86'400'000'000.0 + static_cast<double>(day + 2'440'588));
    }
    if (const auto n = extract_date_field(field, day)) return Value::integer(*n);
    return std::unexpected(SqlError::InvalidExtractField{fmt::format("{} from TIMESTAMP", field)});
  }
  if (v.is(TypeTag::Interval)) {
    const Interval& iv = v.as_interval();
    const std::int64_t s = iv.micros % 60'000'000;
    // Interval fields keep the sign of their part: -17 months gives year -1 and month -5.
    if (field == "year") return Value::integer(iv.months / 12);
    if (field == "month") return Value::integer(iv.months % 12);
    if (field == "day") return Value::integer(iv.days);
    if (field == "hour") return Value::integer(iv.micros / 3'600'000'000);
    if (field == "minute") return Value::integer(iv.micros % 3'600'000'000 / 60'000'000);
    if (field == "second") {
      if (s % 1'000'000 == 0) return Value::integer(s / 1'000'000);
      return Value::real(static_cast<double>(s % 1'000'000) / 1'000'000.0 + static_cast<double>(s / 1'000'000));
    }
    if (field == "microseconds") return Value::integer(s);
    if (field == "epoch") {
      // Each full twelve months counts as 365.25 days and each leftover month as 30, so 14 months
      // is 365.25 + 60 = 425.25 days.
      const double days = static_cast<double>(iv.days) + (iv.months % 12) * 30.0 + (iv.months / 12) * 365.25;
      return Value::real(static_cast<double>(iv.micros) / 1'000'000.0 + days * 86'400.0);
    }
    return std::unexpected(SqlError::InvalidExtractField{fmt::format("{} from INTERVAL", field)});
  }
  return std::unexpected(type_mismatch("temporal type", v));
}

// Setting bit 0x20 folds ASCII case. The length test comes first because the three indexes depend
// on it, and surrounding spaces are not trimmed.
bool is_utc(std::string_view z) {
  return z.size() == 3 && (z[0] | 0x20) == 'u' && (z[1] | 0x20) == 't' && (z[2] | 0x20) == 'c';
}

}  // namespace

Result<Value, SqlError> fn_date_trunc(const FunctionCall& c) {
  const Value& unit = c.args[0];
  if (unit.is_null()) return Value::null();
  if (!unit.is(TypeTag::Text)) return std::unexpected(type_mismatch("TEXT unit name", unit));
  const Value& v = c.args[1];
  if (v.is_null()) return Value::null();
  const std::string u = normalise(unit.as_text());
  // The zone is parsed only for a timestamp with a zone text other than UTC. In the remaining
  // cases truncation works on the stored value directly.
  if (c.args.size() == 3 && c.args[2].is(TypeTag::Text) && !is_utc(c.args[2].as_text()) && v.is(TypeTag::Timestamp)) {
    return Value::timestamp(ORV_TRY(date_trunc_in_zone(u, v.as_timestamp(), c.args[2].as_text())));
  }
  return date_trunc_value(u, v);
}

// The field's type is checked before the value's null test, but its name only afterwards: an
// unknown field name with a NULL value gives NULL.
Result<Value, SqlError> fn_date_part(const FunctionCall& c) {
  const Value& field = c.args[0];
  if (field.is_null()) return Value::null();
  if (!field.is(TypeTag::Text)) return std::unexpected(type_mismatch("TEXT field name", field));
  if (c.args[1].is_null()) return Value::null();
  return extract_field(normalise(field.as_text()), c.args[1]);
}

}  // namespace orvanta::sql::eval
