// The numeric forms behind the canonical texts of path datetime items, with
// PostgreSQL's ranges: dates from 4714-11-24 BC to 5874897-12-31, timestamps
// as microseconds since 2000-01-01 00:00:00 from 4714-11-24 BC up to (not
// including) 294277-01-01, offsets within 25:59:59.
//
// Layer: sql (SQL/JSON path), internal to the datetime files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/datetime/time_zone.h"

namespace orvanta::sql::jsonpath::pgdt {

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
inline constexpr std::int64_t kMinTimestamp = -211'813'488'000'000'000;   // inclusive
inline constexpr std::int64_t kEndTimestamp = 9'223'371'331'200'000'000;  // exclusive
inline constexpr std::int32_t kMaxOffset = 93'599;
inline constexpr std::int64_t kMaxJulianDay = 2'147'483'493;

struct PgDate {
  std::int32_t year = 2000;  // astronomical
  std::uint8_t month = 1, day = 1;
};

struct PgTimestamp {
  PgDate date;
  std::int64_t micros = 0;  // of the day
};

struct LocalDateTime {
  PgTimestamp local;
  std::int32_t offset = 0;  // seconds east of UTC
};

bool timestamp_in_range(std::int64_t micros);

// "+HH:MM" or "+HH:MM:SS", within 25:59:59; seconds east.
std::optional<std::int32_t> parse_offset_text(std::string_view text);
// The rightmost "+" or "-" at index 1 or later whose remainder is an offset.
struct OffsetSuffix {
  std::size_t at = 0;
  std::int32_t offset = 0;
};
std::optional<OffsetSuffix> find_offset_suffix(std::string_view text);

// "HH:MM:SS" with an optional fraction, or "24:00:00"; nanoseconds of the day.
std::optional<std::int64_t> parse_time_of_day(std::string_view text);

// Year, month and day of a date text, unchecked.
struct SplitDate {
  std::int32_t year = 0;
  unsigned month = 0, day = 0;
};
std::optional<SplitDate> split_pg_date(std::string_view text);
// A date within the date range.
std::optional<PgDate> parse_pg_date(std::string_view text);
// Date, "T" or a space, "HH:MM:SS" with up to six fraction digits.
std::optional<PgTimestamp> parse_pg_timestamp(std::string_view text);

// Days since 2000-01-01.
std::int64_t pg_day_number(const PgDate& date);
std::optional<std::int64_t> pg_timestamp_to_micros(std::string_view text);
std::optional<std::int64_t> timestamp_text_to_utc_micros(std::string_view text, std::int32_t offset);
std::optional<std::int64_t> local_timestamp_to_utc_micros(std::string_view text, const TimeZone& zone);
// The zone's offset at a local date and time: before a gap, after a fold.
std::int32_t zone_offset_at_local(const PgDate& date, std::int64_t micros_of_day, const TimeZone& zone);
std::optional<LocalDateTime> utc_micros_to_local(std::int64_t utc, const TimeZone& zone);
std::optional<PgTimestamp> micros_to_pg_date(std::int64_t micros);

// A year of the same weekday and leap pattern inside the zone library's range.
std::int64_t year_for_zone_rules(std::int64_t year);

std::string format_pg_date(std::int64_t year, unsigned month, unsigned day);
std::string format_time_of_day(std::int64_t micros);
std::string format_pg_timestamp(const PgTimestamp& ts);
std::string format_offset_text(std::int32_t offset);

}  // namespace orvanta::sql::jsonpath::pgdt
