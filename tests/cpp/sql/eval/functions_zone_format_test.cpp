// AT TIME ZONE (as text) and STRFTIME patterns.
#include <gtest/gtest.h>

#include <vector>

#include "scalar_function_test_util.h"

namespace orvanta::sql::eval::test {
namespace {

// Checks the two ways an instant becomes text: shifted into a time zone with its offset appended,
// and through a STRFTIME pattern. In both, a TIMESTAMP without a zone is read as UTC. Each test is
// a table of SQL and expected text.
TEST(AtTimeZone, renders_text_in_the_zone) {
  // A DATE counts as its midnight, so -03:30 moves 2024-07-01 back to 20:30 the day before. An
  // infinite instant is returned before the zone is looked up, hence no error for the unknown
  // name.
  const std::vector<SqlCase> cases = {
      {"TIMESTAMP '2024-03-10 07:30:00' AT TIME ZONE 'Europe/Paris'", "TEXT 2024-03-10 08:30:00+01:00"},
      {"AT_TIMEZONE(TIMESTAMP '2024-03-10 07:30:00.25', 'Europe/Paris')", "TEXT 2024-03-10 08:30:00.250000+01:00"},
      {"AT_TIMEZONE(TIMESTAMP '2024-07-01 12:00', 'UTC')", "TEXT 2024-07-01 12:00:00+00:00"},
      {"AT_TIMEZONE(DATE '2024-07-01', '-03:30')", "TEXT 2024-06-30 20:30:00-03:30"},
      {"AT_TIMEZONE(TIMESTAMP 'infinity', 'Not/AZone')", "TEXT infinity"},
      {"AT_TIMEZONE(TIMESTAMP '2024-07-01', 'utc+5')",
       "invalid timezone: 'utc+5' is ambiguous \u2014 use ISO-8601 offset like '+05:00' or named zone like 'Etc/GMT-5'"},
      {"AT_TIMEZONE(TIME '10:00', 'UTC')", "type mismatch: expected TIMESTAMP or DATE, got TIME"},
      {"AT_TIMEZONE(TIMESTAMP '2024-07-01', 5)", "type mismatch: expected TEXT time zone, got INTEGER"},
      {"AT_TIMEZONE(NULL, 'UTC')", "NULL"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

TEST(Strftime, patterns) {
  // Julian days begin at noon, so noon is a whole number and midnight ends in .5. The 1969 row is
  // 0.75 seconds before 1970: %s cuts -0.75 toward zero, while %f keeps the 250000 microseconds
  // shown on the clock. A TIME is placed on 1970-01-01.
  const std::vector<SqlCase> cases = {
      {"STRFTIME('%Y-%m-%d %H:%M:%S', TIMESTAMP '2024-03-09 07:08:09.5')", "TEXT 2024-03-09 07:08:09"},
      {"STRFTIME('%J', TIMESTAMP '2000-01-01 12:00')", "TEXT 2451545"},
      {"STRFTIME('%J', TIMESTAMP '2023-02-25 00:00')", "TEXT 2460000.5"},
      {"STRFTIME('%J %s %f', TIMESTAMP '1969-12-31 23:59:59.25')", "TEXT 2440587.4999913196 0 250000"},
      {"STRFTIME('100%', DATE '2024-01-01')", "TEXT 100%"},
      {"STRFTIME('%% %H', TIME '10:00')", "TEXT % 10"},
      {"STRFTIME('%Y', TIME '10:00')", "TEXT 1970"},
      {"STRFTIME('%Z', DATE '2024-01-01')", "TEXT UTC"},
      {"STRFTIME(1, DATE '2024-01-01')", "type mismatch: expected TEXT format, got INTEGER"},
      {"STRFTIME('%Y', 5)", "type mismatch: expected temporal type, got INTEGER"},
      {"STRFTIME('%Y', TIMESTAMP 'infinity')", "invalid value: ts: instant 9223372036854775807 is outside the range of civil times"},
      {"STRFTIME(NULL, DATE '2024-01-01')", "NULL"},
      {"STRFTIME('%Y', DATE '2024-01-01', NULL)", "TEXT 2024"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

}  // namespace
}  // namespace orvanta::sql::eval::test
