/*
 * Turns the text of dates, times, timestamps and UTC offsets into numbers and back, and moves
 * timestamps between local time and UTC. Parsing has two stages: small readers check the shape of
 * the text, then the callers check the calendar and the range, and an empty optional reports
 * failure at either stage. A parsed timestamp stays a date plus microseconds of the day until it
 * is joined into one count from 2000-01-01. Zone lookups count from 1970-01-01, so the code shifts
 * between the two epochs around them. Nothing is stored between calls.
 */
#include "sql/json/path/path_datetime_pg.h"

#include <fmt/format.h>

#include "sql/datetime/civil_calendar.h"

namespace orvanta::sql::jsonpath::pgdt {
namespace {

// 2000-01-01 counted from 1970-01-01.
constexpr std::int64_t kEpochShiftDays = 10'957;
constexpr std::int64_t kEpochShiftMicros = kEpochShiftDays * kMicrosPerDay;
// 1970-01-01 as a Julian day number.
constexpr std::int64_t kUnixEpochJulianDay = 2'440'588;

bool digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` ASCII digits at the front of `t`.
std::optional<unsigned> fixed_digits(std::string_view t, std::size_t n) {
  if (t.size() < n) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!digit(t[i])) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
  }
  return v;
}

// A coarse test by month that lets through slightly more than the date range, such as 1 November
// of year -4713. parse_pg_date narrows it by Julian day, and checked_local_micros narrows it for
// timestamps.
bool in_date_window(std::int64_t year, unsigned month) {
  const bool above_floor = year > -4713 || (year == -4713 && month >= 11);
  const bool below_ceiling = year < 5'874'898 || (year == 5'874'898 && month <= 5);
  return above_floor && below_ceiling;
}

// "HH:MM:SS" with two-digit fields and an optional "." and 1 to
// `max_fraction` digits, as nanoseconds; the hour at most 23.
std::optional<std::int64_t> clock_time(std::string_view t, std::size_t max_fraction) {
  if (t.size() < 8 || t[2] != ':' || t[5] != ':') return std::nullopt;
  const auto h = fixed_digits(t, 2);
  const auto m = fixed_digits(t.substr(3), 2);
  const auto s = fixed_digits(t.substr(6), 2);
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
  std::int64_t nanos = 0;
  if (t.size() > 8) {
    // Position 9 may be the end of the text, as in "10:00:00.", which yields an empty view and is
    // then refused.
    const std::string_view f = t.substr(9);
    if (t[8] != '.' || f.empty() || f.size() > max_fraction) return std::nullopt;
    // The first digit counts 100,000,000 ns, so ".5" adds 500,000,000 and ".05" adds 50,000,000.
    std::int64_t scale = 100'000'000;
    for (char c : f) {
      if (!digit(c)) return std::nullopt;
      nanos += (c - '0') * scale;
      scale /= 10;
    }
  }
  return (static_cast<std::int64_t>(*h) * 3600 + *m * 60 + *s) * 1'000'000'000 + nanos;
}

std::optional<std::int64_t> checked_local_micros(const PgTimestamp& ts) {
  std::int64_t x = 0;
  // The date window reaches far beyond what 64-bit microseconds can hold: 300000-01-01 overflows
  // here, before a range test could look at it.
  if (__builtin_mul_overflow(pg_day_number(ts.date), kMicrosPerDay, &x)) return std::nullopt;
  if (__builtin_add_overflow(x, ts.micros, &x)) return std::nullopt;
  if (!timestamp_in_range(x)) return std::nullopt;
  return x;
}

// An offset is positive east of UTC, so it is subtracted: local 2000-01-01T00:00:00 at +05:30 is 0
// - 19,800 s, which is 1999-12-31T18:30:00 UTC.
std::optional<std::int64_t> shift_by_offset(std::int64_t local, std::int64_t offset_seconds) {
  std::int64_t utc = 0;
  if (__builtin_sub_overflow(local, offset_seconds * kMicrosPerSecond, &utc)) return std::nullopt;
  if (!timestamp_in_range(utc)) return std::nullopt;
  return utc;
}

}  // namespace

bool timestamp_in_range(std::int64_t micros) { return micros >= kMinTimestamp && micros < kEndTimestamp; }

std::optional<std::int32_t> parse_offset_text(std::string_view t) {
  // The length is tested first because the fixed positions read after it need at least six
  // characters.
  if ((t.size() != 6 && t.size() != 9) || (t[0] != '+' && t[0] != '-') || t[3] != ':') return std::nullopt;
  const auto h = fixed_digits(t.substr(1), 2);
  const auto m = fixed_digits(t.substr(4), 2);
  if (!h || !m || *m > 59) return std::nullopt;
  unsigned s = 0;
  if (t.size() == 9) {
    const auto sec = fixed_digits(t.substr(7), 2);
    if (t[6] != ':' || !sec || *sec > 59) return std::nullopt;
    s = *sec;
  }
  const auto magnitude = static_cast<std::int32_t>(*h * 3600 + *m * 60 + s);
  // The limit is 25 * 3600 + 59 * 60 + 59 = 93,599, so "+26:00" (93,600) is refused.
  if (magnitude > kMaxOffset) return std::nullopt;
  return t[0] == '-' ? -magnitude : magnitude;
}

std::optional<OffsetSuffix> find_offset_suffix(std::string_view t) {
  for (const std::size_t length : {std::size_t{6}, std::size_t{9}}) {
    // The extra character keeps `at` at 1 or more, so a text that is nothing but an offset has no
    // suffix. Trying six characters first is unambiguous: the last six of "+05:30:15" are
    // ":30:15", which has no sign.
    if (t.size() < length + 1) continue;
    const std::size_t at = t.size() - length;
    if (const auto offset = parse_offset_text(t.substr(at))) return OffsetSuffix{at, *offset};
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_time_of_day(std::string_view t) {
  // clock_time stops at hour 23, so the end of the day is handled here. Only zeros may follow the
  // point: "24:00:00.000" passes and "24:00:00.5" does not.
  if (t.starts_with("24:00:00")) {
    const std::string_view rest = t.substr(8);
    if (rest.empty()) return 86'400 * std::int64_t{1'000'000'000};
    if (rest.size() < 2 || rest[0] != '.' || rest.substr(1).find_first_not_of('0') != std::string_view::npos) {
      return std::nullopt;
    }
    return 86'400 * std::int64_t{1'000'000'000};
  }
  return clock_time(t, 9);
}

std::optional<SplitDate> split_pg_date(std::string_view t) {
  const std::size_t sign = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // The search starts after the sign, so the minus of a negative year is not taken for the
  // separator.
  const std::size_t dash1 = t.find('-', sign);
  if (dash1 == std::string_view::npos || dash1 == sign) return std::nullopt;
  std::int64_t year = 0;
  for (std::size_t i = sign; i < dash1; ++i) {
    if (!digit(t[i])) return std::nullopt;
    year = year * 10 + (t[i] - '0');
    // Stops a long digit string before it can overflow. The bound is one above the 32-bit maximum
    // because -2147483648 still fits; the positive value is refused once the sign is known.
    if (year > 2'147'483'648) return std::nullopt;
  }
  if (sign == 1 && t[0] == '-') year = -year;
  if (year > 2'147'483'647) return std::nullopt;
  const std::string_view rest = t.substr(dash1 + 1);
  if (rest.size() != 5 || rest[2] != '-') return std::nullopt;
  const auto month = fixed_digits(rest, 2);
  const auto day = fixed_digits(rest.substr(3), 2);
  if (!month || !day) return std::nullopt;
  return SplitDate{static_cast<std::int32_t>(year), *month, *day};
}

std::optional<PgDate> parse_pg_date(std::string_view t) {
  const auto d = split_pg_date(t);
  if (!d || !in_date_window(d->year, d->month) || !is_valid_civil_date(d->year, d->month, d->day)) {
    return std::nullopt;
  }
  const std::int64_t julian = days_from_civil(d->year, d->month, d->day) + kUnixEpochJulianDay;
  // Julian day 0 is -4713-11-24, so 23 November of that year gives -1 and fails here although it
  // passed the month window.
  if (julian < 0 || julian > kMaxJulianDay) return std::nullopt;
  return PgDate{d->year, static_cast<std::uint8_t>(d->month), static_cast<std::uint8_t>(d->day)};
}

std::optional<PgTimestamp> parse_pg_timestamp(std::string_view t) {
  const std::size_t cut = t.find_first_of(" T");
  if (cut == std::string_view::npos) return std::nullopt;
  const std::string_view time = t.substr(cut + 1);
  // A second separator is refused, so exactly one space or "T" may stand between date and time.
  if (time.find_first_of(" T") != std::string_view::npos) return std::nullopt;
  const auto d = split_pg_date(t.substr(0, cut));
  if (!d || !in_date_window(d->year, d->month) || !is_valid_civil_date(d->year, d->month, d->day)) {
    return std::nullopt;
  }
  // With six fraction digits at most, dividing the nanoseconds by 1000 loses nothing.
  const auto nanos = clock_time(time, 6);
  if (!nanos) return std::nullopt;
  return PgTimestamp{PgDate{d->year, static_cast<std::uint8_t>(d->month), static_cast<std::uint8_t>(d->day)},
                     *nanos / 1000};
}

std::int64_t pg_day_number(const PgDate& date) {
  return days_from_civil(date.year, date.month, date.day) - kEpochShiftDays;
}

std::optional<std::int64_t> pg_timestamp_to_micros(std::string_view t) {
  const auto ts = parse_pg_timestamp(t);
  if (!ts) return std::nullopt;
  return checked_local_micros(*ts);
}

std::optional<std::int64_t> timestamp_text_to_utc_micros(std::string_view t, std::int32_t offset) {
  const auto local = pg_timestamp_to_micros(t);
  if (!local) return std::nullopt;
  // The local value has already passed the range test, and the shifted one is tested again, so
  // both ends of the conversion must lie in the range.
  return shift_by_offset(*local, offset);
}

std::optional<std::int64_t> local_timestamp_to_utc_micros(std::string_view t, const TimeZone& zone) {
  const auto ts = parse_pg_timestamp(t);
  if (!ts) return std::nullopt;
  const auto local = checked_local_micros(*ts);
  if (!local) return std::nullopt;
  return shift_by_offset(*local, zone_offset_at_local(ts->date, ts->micros, zone));
}

// The Gregorian calendar repeats every 400 years, a whole number of weeks, and 9200 is a multiple
// of 400. Year 12024 becomes 9200 + 24 = 9224, also a leap year, so 29 February stays valid.
std::int64_t year_for_zone_rules(std::int64_t year) { return year < 9001 ? year : 9200 + floor_mod(year, 400); }

std::int32_t zone_offset_at_local(const PgDate& date, std::int64_t micros_of_day, const TimeZone& zone) {
  const std::int64_t days = days_from_civil(year_for_zone_rules(date.year), date.month, date.day);
  return zone.offset_at_local_later(days * 86'400 + floor_div(micros_of_day, kMicrosPerSecond));
}

std::optional<LocalDateTime> utc_micros_to_local(std::int64_t utc, const TimeZone& zone) {
  std::int32_t offset = 0;
  // The bounds are shifted rather than `utc`, because adding the epoch shift to a value near
  // kEndTimestamp would overflow.
  if (utc >= kMinLibraryInstant - kEpochShiftMicros && utc <= kMaxLibraryInstant - kEpochShiftMicros) {
    offset = zone.offset_at(floor_div(utc + kEpochShiftMicros, kMicrosPerSecond));
  } else {
    // Beyond the library's years: the same instant of a year with the same
    // calendar inside them.
    const std::int64_t day = floor_div(utc, kMicrosPerDay);
    const std::int64_t of_day = floor_mod(utc, kMicrosPerDay);
    const CivilDate c = civil_from_days(day + kEpochShiftDays);
    // Only years from 9001 on are moved; an earlier year keeps its own date.
    const std::int64_t moved = days_from_civil(year_for_zone_rules(c.year), c.month, c.day);
    offset = zone.offset_at(moved * 86'400 + of_day / kMicrosPerSecond);
  }
  std::int64_t local = 0;
  if (__builtin_add_overflow(utc, std::int64_t{offset} * kMicrosPerSecond, &local)) return std::nullopt;
  // This checks only the date window, so the result can lie just outside the timestamp or date
  // range. Callers that build text from it must test it again.
  const auto split = micros_to_pg_date(local);
  if (!split) return std::nullopt;
  return LocalDateTime{*split, offset};
}

std::optional<PgTimestamp> micros_to_pg_date(std::int64_t micros) {
  // Flooring keeps the time of day non-negative before 2000: -1 gives day -1 and 86,399,999,999,
  // the last microsecond of 1999-12-31.
  const std::int64_t day = floor_div(micros, kMicrosPerDay);
  const CivilDate c = civil_from_days(day + kEpochShiftDays);
  if (!in_date_window(c.year, c.month) || !is_valid_civil_date(c.year, c.month, c.day)) return std::nullopt;
  return PgTimestamp{
      PgDate{static_cast<std::int32_t>(c.year), static_cast<std::uint8_t>(c.month), static_cast<std::uint8_t>(c.day)},
      floor_mod(micros, kMicrosPerDay)};
}

std::string format_pg_date(std::int64_t year, unsigned month, unsigned day) {
  if (year < 0) return fmt::format("-{:04}-{:02}-{:02}", -year, month, day);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string format_time_of_day(std::int64_t micros) {
  if (micros >= kMicrosPerDay) return "24:00:00";
  const std::int64_t seconds = micros / kMicrosPerSecond;
  std::string out = fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (const std::int64_t fraction = micros % kMicrosPerSecond; fraction != 0) {
    // Padding to six digits keeps the leading zeros: 50,000 microseconds become "050000" and then
    // "05". The fraction is not zero here, so a digit remains after trimming.
    std::string digits = fmt::format("{:06}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  return out;
}

std::string format_pg_timestamp(const PgTimestamp& ts) {
  return format_pg_date(ts.date.year, ts.date.month, ts.date.day) + "T" + format_time_of_day(ts.micros);
}

std::string format_offset_text(std::int32_t offset) { return format_utc_offset(offset); }

}  // namespace orvanta::sql::jsonpath::pgdt
