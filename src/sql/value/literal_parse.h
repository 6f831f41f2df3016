// Typed-literal parsers: DATE, TIME, TIMESTAMP, INTERVAL, JSON and JSONB text
// to values, each failing with the literal's own error and its reason
// ("invalid DATE literal: <reason>").
//
// Layer: sql (date/time and JSON kernels). Pure functions of their text; the
// TIMESTAMP parser reads the process-wide zone database. The casts use the
// optional forms in value_extensions.h, which call these.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {

// TIME: microseconds since midnight, 0 .. 86,400,000,000.
Result<std::int64_t, SqlError> parse_time(std::string_view text);
// DATE: days since 1970-01-01; "infinity" words give the infinite dates.
Result<std::int32_t, SqlError> parse_date(std::string_view text);
// TIMESTAMP: microseconds since the epoch (UTC); offsets, zone annotations and
// trailing zone names place the civil time on the time line.
Result<std::int64_t, SqlError> parse_timestamp(std::string_view text);
// INTERVAL from unit words ('1 day 02:00', '@ 3 hours ago') or ISO 8601
// durations ('P1Y2M3DT4H', '-P1D').
Result<Interval, SqlError> parse_interval(std::string_view text);

// One numeric token of an interval: the signed integer part and the fraction
// carrying the token's sign ('-1.5' gives -1 and -0.5).
struct IntervalNumber {
  std::int64_t whole = 0;
  double fraction = 0;
};
Result<IntervalNumber, SqlError> parse_interval_number(std::string_view token);

// Succeeds when the text is valid JSON; the JSON value keeps the text as written.
Result<void, SqlError> parse_json_literal(std::string_view text);
// The JSONB encoding of a JSON text (no U+0000, numbers that fit JSONB).
Result<Bytes, SqlError> parse_jsonb_literal(std::string_view text);

}  // namespace orvanta::sql
