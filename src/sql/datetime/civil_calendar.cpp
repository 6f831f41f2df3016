/*
 * Converts between calendar dates, day numbers counted from 1970-01-01 and microsecond timestamps.
 * Both date conversions work in 400-year eras of years that start in March, which puts the leap
 * day last, and floor division keeps dates before 1970 correct. The timestamp functions build on
 * them.
 */
#include "sql/datetime/civil_calendar.h"

#include <cmath>

#include "sql/datetime/time_zone.h"
#include "sql/value/value.h"

namespace orvanta::sql {

namespace {

constexpr std::int64_t kShiftToMarch0 = 719'468;  // days from 0000-03-01 to 1970-01-01
constexpr std::int64_t kDaysPerEra = 146'097;     // 400 Gregorian years
// The largest day count whose microseconds fit in 64 bits; one more day would overflow.
constexpr std::int64_t kMaxTimestampDays = 106'751'991;

}  // namespace

bool is_leap_year(std::int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t year, unsigned month) noexcept {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  // The remainder keeps the index inside the table for a bad month: 13 reads as January.
  return kDays[(month - 1) % 12];
}

bool is_valid_civil_date(std::int64_t year, unsigned month, unsigned day) noexcept {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // January and February count as the end of the previous year. For 1970-01-01: y 1969, era 4, yoe
  // 369, mp 10, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                   // 0..399
  const std::int64_t mp = m >= 3 ? m - 3 : m + 9;           // March is 0
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;      // 0..365
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * kDaysPerEra + doe - kShiftToMarch0;
}

CivilDate civil_from_days(std::int64_t n) noexcept {
  const std::int64_t z = n + kShiftToMarch0;
  const std::int64_t era = floor_div(z, kDaysPerEra);
  const std::int64_t doe = z - era * kDaysPerEra;  // 0..146096
  // Takes out the leap days before dividing by 365. On the era's last day, 146096, the final term
  // matters: 145999 / 365 gives 399, while without it 146000 / 365 would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t nanos_to_micros(std::uint32_t nanos) noexcept {
  // rint in the default rounding mode: nearest, ties to even.
  return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(nanos) / 1e9 * 1e6));
}

std::int64_t civil_to_micros(const CivilDateTime& dt, std::int64_t offset_seconds) noexcept {
  const std::int64_t days = days_from_civil(dt.year, dt.month, dt.day);
  // The offset is seconds east of UTC, so it is subtracted: 12:00 at +3600 becomes 11:00. The sum
  // may be negative or exceed a day.
  const std::int64_t secs = std::int64_t{dt.hour} * 3600 + std::int64_t{dt.minute} * 60 +
                            dt.second - offset_seconds;
  return days * kMicrosPerDay + secs * 1'000'000 + nanos_to_micros(dt.nanos);
}

// Rounds down, so -1 microsecond is day -1, not day 0.
std::int64_t day_of_micros(std::int64_t micros) noexcept { return floor_div(micros, kMicrosPerDay); }

Result<std::int64_t, SqlError> date_to_timestamp(std::int32_t days) {
  // Infinities map to infinities and must be handled before the range check and the scaling.
  if (days == kDateNegInfinity) return kTimestampNegInfinity;
  if (days == kDateInfinity) return kTimestampInfinity;
  if (days > kMaxTimestampDays || days < -kMaxTimestampDays) {
    return std::unexpected(invalid_value("date out of range for timestamp"));
  }
  return std::int64_t{days} * kMicrosPerDay;
}

Result<void, SqlError> check_timestamp_year(std::int64_t micros) {
  std::int64_t day;
  if (micros == kTimestampInfinity) {
    day = kDateInfinity;
  } else if (micros == kTimestampNegInfinity) {
    day = kDateNegInfinity;
  } else {
    day = day_of_micros(micros);
  }
  // Rejects exactly year 0, days -719528 to -719163; negative years pass.
  if (civil_from_days(day).year == 0) {
    return std::unexpected(SqlError::InvalidTimestampLiteral{
        "year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC"});
  }
  return {};
}

Result<std::int64_t, SqlError> zoned_to_micros(const CivilDateTime& dt, TimeZone zone) {
  // Reads the wall-clock time as if it were UTC, only to find the zone's offset for it; a failed
  // lookup is returned to the caller.
  const std::int64_t local_seconds =
      days_from_civil(dt.year, dt.month, dt.day) * 86'400 + std::int64_t{dt.hour} * 3600 +
      std::int64_t{dt.minute} * 60 + dt.second;
  const std::int64_t offset = ORV_TRY(zone.offset_for_local(local_seconds));
  return civil_to_micros(dt, offset);
}

}  // namespace orvanta::sql
