// DATE_TRUNC and EXTRACT / DATE_PART: units per type, century and week
// rules, BC years, infinities, intervals, and truncation in a named zone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "scalar_function_test_util.h"

namespace orvanta::sql::eval::test {
namespace {

// Checks how dates, times, timestamps and intervals are cut down to a unit and how single fields
// are read from them. Calls are written as SQL and go through eval_sql, and the answer is compared
// with its type name, so a change from INTEGER to REAL also fails. Truncation and extraction share
// the calendar rules for weeks, centuries and years before Christ, but they treat unknown names on
// infinite values differently. One test works at both ends of the timestamp range, where
// intermediate results could overflow.
TEST(DateTrunc, units_per_type) {
  // Units are trimmed and matched without regard to case, but plurals are refused. Weeks start on
  // Monday, and centuries start in years ending in 01, so 2000 falls back to 1901. Timestamps
  // round toward the past even before 1970, while intervals round toward zero: -15 months becomes
  // -1 year. An infinite timestamp is returned before the unit is checked, so 'bogus' passes. In
  // New York, 02:00 UTC is 22:00 on June 30, and that day began at 04:00 UTC. In Kolkata, 02:30
  // UTC is exactly 08:00, so nothing is cut off.
  const std::vector<SqlCase> cases = {
      {"DATE_TRUNC(' Month ', TIMESTAMP '2024-05-17 10:00')", "TIMESTAMP 2024-05-01 00:00:00"},
      {"DATE_TRUNC('months', TIMESTAMP '2024-05-17 10:00')", "invalid DATE_TRUNC unit: months"},
      {"DATE_TRUNC('week', DATE '2024-01-01')", "DATE 2024-01-01"},
      {"DATE_TRUNC('week', DATE '2024-01-07')", "DATE 2024-01-01"},
      {"DATE_TRUNC('century', DATE '2000-06-01')", "DATE 1901-01-01"},
      {"DATE_TRUNC('century', DATE '2001-01-01')", "DATE 2001-01-01"},
      {"DATE_TRUNC('millennium', DATE '2000-06-01')", "DATE 1001-01-01"},
      {"DATE_TRUNC('quarter', DATE '2024-08-20')", "DATE 2024-07-01"},
      {"DATE_TRUNC('decade', DATE '2024-08-20')", "DATE 2020-01-01"},
      {"DATE_TRUNC('week', INTERVAL '10 days')", "invalid DATE_TRUNC unit: week"},
      {"DATE_TRUNC('hour', INTERVAL '2 days 03:45:00')", "INTERVAL 2 days 03:00:00"},
      {"DATE_TRUNC('year', INTERVAL '-15 months')", "INTERVAL -1 year"},
      {"DATE_TRUNC('day', TIMESTAMP '-infinity')", "TIMESTAMP -infinity"},
      {"DATE_TRUNC('bogus', TIMESTAMP 'infinity')", "TIMESTAMP infinity"},
      {"DATE_TRUNC('minute', TIME '10:11:12.5')", "TIME 10:11:00"},
      {"DATE_TRUNC('day', TIME '10:11:12')", "invalid DATE_TRUNC unit: day is invalid for TIME"},
      {"DATE_TRUNC('hour', TIMESTAMP '1969-12-31 23:59:59')", "TIMESTAMP 1969-12-31 23:00:00"},
      {"DATE_TRUNC(1, DATE '2024-01-01')", "type mismatch: expected TEXT unit name, got INTEGER"},
      {"DATE_TRUNC('day', 'x')", "type mismatch: expected temporal type, got TEXT"},
      {"DATE_TRUNC(NULL, 1)", "NULL"},
      {"DATE_TRUNC('day', NULL)", "NULL"},
      // A named zone: local midnight as an instant; UTC and NULL zones are the two-argument form.
      {"DATE_TRUNC('day', TIMESTAMP '2024-07-01 02:00', 'America/New_York')", "TIMESTAMP 2024-06-30 04:00:00"},
      {"DATE_TRUNC('hour', TIMESTAMP '2024-07-01 02:30', 'Asia/Kolkata')", "TIMESTAMP 2024-07-01 02:30:00"},
      {"DATE_TRUNC('day', TIMESTAMP '2024-07-01 02:00', 'utc')", "TIMESTAMP 2024-07-01 00:00:00"},
      {"DATE_TRUNC('day', TIMESTAMP '2024-07-01 02:00', NULL)", "TIMESTAMP 2024-07-01 00:00:00"},
      // Midnight in a DST gap (Havana springs forward at 00:00): the first instant after it.
      {"DATE_TRUNC('day', TIMESTAMP '2024-03-10 12:00', 'America/Havana')", "TIMESTAMP 2024-03-10 05:00:00"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// The earliest and latest finite instants: the day and the time of day come
// out of the whole 64-bit range without overflow.
TEST(Extract, every_field_at_the_ends_of_the_timestamp_range) {
  // Reached by arithmetic from the epoch, one microsecond above the smallest 64-bit value.
  const std::string lo = "TIMESTAMP '1970-01-01 00:00:00' - INTERVAL '9223372036854775807 microseconds'";
  // Ends in 806, not 807, so it stays one microsecond below the largest 64-bit value.
  const std::string hi = "TIMESTAMP '1970-01-01 00:00:00' + INTERVAL '9223372036854775806 microseconds'";
  // Years BC are negative and there is no year 0, so 290309 BC is in century -2904. Decades
  // instead count 1 BC as year 0: 290309 BC becomes -290308, which rounds down to decade -29031.
  // EPOCH shows only .775 because a REAL of this size moves in steps of 1/512 second.
  const struct {
    const char* field;
    const char* at_lo;  // 290309-12-21 19:59:05.224193 BC
    const char* at_hi;  // 294247-01-10 04:00:54.775806
  } cases[] = {
      {"MILLENNIUM", "INTEGER -291", "INTEGER 295"},
      {"CENTURY", "INTEGER -2904", "INTEGER 2943"},
      {"DECADE", "INTEGER -29031", "INTEGER 29424"},
      {"YEAR", "INTEGER -290309", "INTEGER 294247"},
      {"ISOYEAR", "INTEGER -290309", "INTEGER 294247"},
      {"QUARTER", "INTEGER 4", "INTEGER 1"},
      {"MONTH", "INTEGER 12", "INTEGER 1"},
      {"WEEK", "INTEGER 51", "INTEGER 1"},
      {"DAY", "INTEGER 21", "INTEGER 10"},
      {"DOW", "INTEGER 0", "INTEGER 0"},
      {"ISODOW", "INTEGER 7", "INTEGER 7"},
      {"DOY", "INTEGER 356", "INTEGER 10"},
      {"HOUR", "INTEGER 19", "INTEGER 4"},
      {"MINUTE", "INTEGER 59", "INTEGER 0"},
      {"SECOND", "REAL 5.224193", "REAL 54.775806"},
      {"MILLISECONDS", "REAL 5224.193", "REAL 54775.806"},
      {"MICROSECONDS", "INTEGER 5224193", "INTEGER 54775806"},
      {"EPOCH", "REAL -9223372036854.775", "REAL 9223372036854.775"},
      {"JULIAN", "REAL -104311403.16730064", "REAL 109192579.16730064"},
  };
  for (const auto& c : cases) {
    // The subtraction is pasted in whole, so EXTRACT receives an expression and not a literal.
    EXPECT_EQ(eval_sql(fmt::format("EXTRACT({} FROM {})", c.field, lo)), c.at_lo) << c.field;
    EXPECT_EQ(eval_sql(fmt::format("EXTRACT({} FROM {})", c.field, hi)), c.at_hi) << c.field;
  }
  // Truncating the earliest instant moves it before the range.
  EXPECT_EQ(eval_sql("DATE_TRUNC('second', " + lo + ")"), "invalid value: timestamp out of range");
  // Truncation moves toward the past, so the latest instant has room to drop from 04:00:54.775806
  // to midnight.
  EXPECT_EQ(eval_sql("DATE_TRUNC('day', " + hi + ")"), "TIMESTAMP 294247-01-10 00:00:00");
}

TEST(Extract, fields_per_type) {
  // ISO weeks belong to the year that holds their Thursday, so 2021-01-03 is in week 53 of 2020
  // and 2024-12-30 is in week 1. Interval hours do not wrap at 24, but 14 months leave 2 after the
  // full year. For an infinite date YEAR is inf and MONTH is NULL, yet an unknown field is still
  // refused, unlike in DATE_TRUNC.
  const std::vector<SqlCase> cases = {
      {"EXTRACT(WEEK FROM DATE '2021-01-03')", "INTEGER 53"},
      {"EXTRACT(ISOYEAR FROM DATE '2021-01-03')", "INTEGER 2020"},
      {"EXTRACT(WEEK FROM DATE '2024-12-30')", "INTEGER 1"},
      {"EXTRACT(EPOCH FROM TIMESTAMP '1970-01-01 00:00:01.5')", "REAL 1.5"},
      {"EXTRACT(EPOCH FROM TIMESTAMP '1970-01-01 00:00:02')", "INTEGER 2"},
      {"EXTRACT(JULIAN FROM TIMESTAMP '1970-01-01 12:00')", "REAL 2440588.5"},
      {"EXTRACT(JULIAN FROM TIMESTAMP '1970-01-01 00:00')", "INTEGER 2440588"},
      {"EXTRACT(YEAR FROM DATE '0001-01-01 BC')", "INTEGER -1"},
      {"EXTRACT(CENTURY FROM DATE '0001-01-01 BC')", "INTEGER -1"},
      {"EXTRACT(DECADE FROM DATE '0001-01-01 BC')", "INTEGER 0"},
      {"EXTRACT(DOW FROM DATE '1970-01-01')", "INTEGER 4"},
      {"EXTRACT(ISODOW FROM DATE '1970-01-01')", "INTEGER 4"},
      {"EXTRACT(DOW FROM DATE '2024-01-07')", "INTEGER 0"},
      {"EXTRACT(ISODOW FROM DATE '2024-01-07')", "INTEGER 7"},
      {"EXTRACT(DOY FROM DATE '2024-12-31')", "INTEGER 366"},
      {"EXTRACT(QUARTER FROM DATE '2024-05-01')", "INTEGER 2"},
      {"EXTRACT(MILLENNIUM FROM DATE '2001-01-01')", "INTEGER 3"},
      {"EXTRACT(HOUR FROM DATE '2024-05-01')", "INTEGER 0"},
      {"EXTRACT(EPOCH FROM DATE '1970-01-02')", "INTEGER 86400"},
      {"EXTRACT(HOUR FROM INTERVAL '30 hours')", "INTEGER 30"},
      {"EXTRACT(SECOND FROM INTERVAL '1.5 seconds')", "REAL 1.5"},
      {"EXTRACT(MONTH FROM INTERVAL '14 months')", "INTEGER 2"},
      {"EXTRACT(EPOCH FROM INTERVAL '1 year')", "REAL 31557600.0"},
      {"EXTRACT(MILLISECONDS FROM INTERVAL '1 second')", "invalid EXTRACT field: milliseconds from INTERVAL"},
      {"EXTRACT(MILLISECONDS FROM TIME '00:00:01')", "REAL 1000.0"},
      {"EXTRACT(SECOND FROM TIME '10:00:01.25')", "REAL 1.25"},
      {"EXTRACT(HOUR FROM TIME '24:00:00')", "INTEGER 24"},
      {"EXTRACT(DAY FROM TIME '10:00')", "invalid EXTRACT field: day from TIME"},
      {"EXTRACT(YEAR FROM DATE 'infinity')", "REAL inf"},
      {"EXTRACT(MONTH FROM DATE 'infinity')", "NULL"},
      {"DATE_PART('foo', DATE 'infinity')", "invalid EXTRACT field: foo from DATE"},
      {"DATE_PART(' FOO', TIMESTAMP '2024-01-01')", "invalid EXTRACT field: foo from TIMESTAMP"},
      {"DATE_PART('minute', TIMESTAMP '2024-01-01 10:42:00')", "INTEGER 42"},
      {"DATEPART('month', DATE '2024-03-09')", "INTEGER 3"},
      {"DATE_PART(1, DATE '2024-03-09')", "type mismatch: expected TEXT field name, got INTEGER"},
      {"DATE_PART('day', 1)", "type mismatch: expected temporal type, got INTEGER"},
      {"DATE_PART('day', NULL)", "NULL"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

}  // namespace
}  // namespace orvanta::sql::eval::test
