// Date/time and interval arithmetic, and the operator rules over the four
// date/time kinds (TIME, DATE, TIMESTAMP, INTERVAL).
//
// Layer: sql (date/time kernels). Pure functions without allocation except for
// error messages. Units as in civil_calendar.h; infinite DATE and TIMESTAMP
// values pass through additions unchanged and make subtractions fail.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {

Result<std::int32_t, SqlError> date_add_days(std::int32_t date, std::int64_t days);
Result<std::int32_t, SqlError> date_sub_days(std::int32_t date, std::int64_t days);
Result<std::int64_t, SqlError> date_diff(std::int32_t a, std::int32_t b);
// Wraps around midnight; months or days in the interval are refused.
Result<std::int64_t, SqlError> time_add_interval(std::int64_t time, const Interval& iv);
// Months move the civil date, clamping the day to the new month's length.
Result<std::int64_t, SqlError> timestamp_add_interval(std::int64_t ts, const Interval& iv);
Result<std::int64_t, SqlError> date_add_interval(std::int32_t date, const Interval& iv);
// Whole days and the remaining microseconds; never months.
Result<Interval, SqlError> timestamp_diff(std::int64_t a, std::int64_t b);
Result<Interval, SqlError> interval_add(const Interval& a, const Interval& b);
Result<Interval, SqlError> interval_sub(const Interval& a, const Interval& b);
Result<Interval, SqlError> interval_negate(const Interval& iv);
Result<Interval, SqlError> interval_mul_int(const Interval& iv, std::int64_t n);
// Multiplies (divide = false) or divides by a binary64 factor, spilling
// fractional months into days and fractional days into microseconds.
Result<Interval, SqlError> interval_mul_div(const Interval& iv, double factor, bool divide);
// -1, 0, 1 by total length (a month is 30 days, a day 86,400 seconds).
int interval_cmp(const Interval& a, const Interval& b);

// The operators these rules cover.
enum class DatetimeOp : std::uint8_t { Add, Sub, Mul, Div, Eq, NotEq, Lt, Gt, LtEq, GtEq };

// BOOLEAN answer of a comparison operator for an ordering (-1, 0, 1); none
// for an arithmetic operator.
std::optional<bool> comparison_from_ordering(DatetimeOp op, int ordering);

// Applies the date/time rules to two non-NULL operands of which at least one
// is a date/time kind. None when no rule names the pair: the caller then
// applies its general operator rules.
std::optional<Result<Value, SqlError>> datetime_binary_op(DatetimeOp op, const Value& left,
                                                          const Value& right);

}  // namespace orvanta::sql
