// The proleptic Gregorian calendar under DATE and TIMESTAMP values.
//
// Layer: sql (date/time kernels). Pure functions, no state.
//
// Units: DATE is days since 1970-01-01 (signed 32-bit); TIMESTAMP is
// microseconds since 1970-01-01T00:00:00Z (signed 64-bit); years are
// astronomical (year 0 is 1 BC, year -1 is 2 BC). The largest and smallest
// DATE / TIMESTAMP values stand for infinity and -infinity (value.h).
#pragma once

#include <cstdint>

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {

class TimeZone;

struct CivilDate {
  std::int64_t year;  // astronomical
  unsigned month;     // 1-12
  unsigned day;       // 1-31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// A civil date and time of day, as read from text.
struct CivilDateTime {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1;
  unsigned hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;  // 0 .. 999,999,999
};

// Finite dates read from text lie in these years.
inline constexpr std::int64_t kMinCivilYear = -9999;
inline constexpr std::int64_t kMaxCivilYear = 9999;

// Division and remainder rounding toward negative infinity (b > 0 or b < 0,
// never 0): the day of an instant before 1970 is the one that contains it.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// From the remainder, not a - floor_div(a, b) * b: that product leaves the
// 64-bit range near its ends (the day of the earliest instant times the
// microseconds of a day). b = -1 is taken apart because INT64_MIN % -1 traps.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept {
  if (b == -1) return 0;
  const std::int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// Instants (microseconds) the zone library converts to civil time.
inline constexpr std::int64_t kMinLibraryInstant = -377'705'023'201'000'000;
inline constexpr std::int64_t kMaxLibraryInstant = 253'402'207'200'000'000;

bool is_leap_year(std::int64_t year) noexcept;
unsigned days_in_month(std::int64_t year, unsigned month) noexcept;
// Whether the date exists (month 1-12, day within the month).
bool is_valid_civil_date(std::int64_t year, unsigned month, unsigned day) noexcept;

// Days since 1970-01-01 of a civil date (exact for any year that fits).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;
// The civil date of a day number; exact for every 64-bit day count whose year fits.
CivilDate civil_from_days(std::int64_t days) noexcept;

// Microseconds of a nanosecond count: nearest microsecond, ties to even,
// computed in binary64 (999,999,500 ns gives 1,000,000).
std::int64_t nanos_to_micros(std::uint32_t nanos) noexcept;

// Microseconds since the epoch of a civil date-time read at a UTC offset of
// `offset_seconds` east. No overflow check: every date-time of the years
// -9999..9999 fits with room to spare.
std::int64_t civil_to_micros(const CivilDateTime& dt, std::int64_t offset_seconds = 0) noexcept;

// Floor division of a timestamp into its day number.
std::int64_t day_of_micros(std::int64_t micros) noexcept;

// DATE to TIMESTAMP (midnight UTC); infinities map to infinities; beyond
// +-106,751,991 days: "date out of range for timestamp".
Result<std::int64_t, SqlError> date_to_timestamp(std::int32_t days);

// Refuses an instant whose UTC civil year is 0 (InvalidTimestampLiteral).
Result<void, SqlError> check_timestamp_year(std::int64_t micros);

// A civil date-time in a zone to an instant: the zone's UTC offset at that
// civil time (gaps move forward, folds take the earlier instant), then
// civil_to_micros. `zone` is consumed.
Result<std::int64_t, SqlError> zoned_to_micros(const CivilDateTime& dt, TimeZone zone);

}  // namespace orvanta::sql
