// Datetime items of SQL/JSON path: the five kinds with their canonical texts,
// recognition of a string without a template, templates, the typed methods
// with their conversions, precision rounding and comparison.
//
// Layer: sql (SQL/JSON path). A datetime item is its kind and its canonical
// text; every operation reads the text again, so an item built here always
// re-reads, and one whose date lies outside the ranges (only a template can
// make one) compares as not comparable. Every function is pure apart from the
// zone database, which is read-only once loaded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sql/datetime/civil_calendar.h"
#include "sql/datetime/time_zone.h"
#include "sql/json/path/path_error.h"
#include "sql/json/path/path_tree.h"

namespace orvanta::sql::jsonpath {

enum class DatetimeKind : std::uint8_t { Date, Time, TimeTz, Timestamp, TimestampTz };

// "date", "time", "timetz", "timestamp", "timestamptz": the names in messages.
const char* datetime_sql_name(DatetimeKind kind);
// What .type() answers: "date", "time without time zone", ...
const char* datetime_type_name(DatetimeKind kind);

struct JsonPathDatetime {
  DatetimeKind kind = DatetimeKind::Date;
  std::string text;  // canonical: "2024-01-01T10:00:00.5+05:30"
};

// What a datetime step may use of the session: its zone (UTC when none), the
// date a time of day is placed on, and whether zone conversions are allowed.
struct DatetimeContext {
  TimeZone zone = TimeZone::utc();
  CivilDate date{2000, 1, 1};
  bool use_tz = false;
};

using DatetimeResult = std::expected<JsonPathDatetime, JsonPathError>;

// .datetime() without a template: the kind the trimmed text matches, or
// "datetime format is not recognized".
DatetimeResult recognize_iso_datetime(std::string_view text);

// .datetime(template).
DatetimeResult jsonpath_template_parse(std::string_view input, std::string_view templ);

// .date(), .time(p), .time_tz(p), .timestamp(p), .timestamp_tz(p) on the
// string `text`; `method` is one of those five.
DatetimeResult typed_datetime_method(std::string_view text, ItemMethod::Kind method,
                                     std::optional<std::int64_t> precision, const DatetimeContext& ctx);

// The value with its fractional seconds rounded to `precision` digits (0..6).
DatetimeResult apply_datetime_precision(const JsonPathDatetime& value, int precision);

enum class DatetimeOrder : std::uint8_t { Less, Equal, Greater, NotComparable };

// Orders two items; a pair that needs the session zone without `use_tz` is
// "cannot convert value from ... without time zone usage".
std::expected<DatetimeOrder, JsonPathError> compare_datetimes(const JsonPathDatetime& left,
                                                              const JsonPathDatetime& right,
                                                              const DatetimeContext& ctx);

}  // namespace orvanta::sql::jsonpath
