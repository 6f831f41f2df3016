// Date/time functions: the current instant in the session zone, precision
// rounding, Julian days and epoch seconds, TIMEDIFF, AGE, JUSTIFY_*, MAKE_*,
// and the DATE / TIME / DATETIME conversions.
#include <gtest/gtest.h>

#include <vector>

#include "scalar_function_test_util.h"
#include "sql/datetime/time_zone.h"

namespace orvanta::sql::eval::test {
namespace {

// AGE subtracts field by field and then borrows: 2024-03-01 minus 2024-01-31 starts as 2 months
// and -30 days, and one borrowed January of 31 days turns that into 1 month 1 day. February's 29
// days would leave a negative day count, so this row pins down which month is borrowed.
// JUSTIFY_INTERVAL uses a flat 30-day month, so 1 month minus 1 day becomes 29 days.
TEST(DatetimeFunctions, results_errors_and_nulls) {
  // Several rows fix behaviour that is easy to change by accident. MAKE_TIMESTAMP validates the
  // date before it looks at the hour's type, so 2023-02-29 with hour 'x' reports the date. Without
  // SUBSEC, UNIXEPOCH truncates toward zero, so half a second before the epoch is 0, not -1. Year
  // 0 is refused while -1 means 1 BC, and 24:00:00 is a valid TIME although 24:00:01 is not.
  const std::vector<SqlCase> cases = {
      {"AGE(DATE '2024-03-31', DATE '2024-02-29')", "INTERVAL 1 mon 2 days"},
      {"AGE(TIMESTAMP '2024-03-31 00:00', TIMESTAMP '2024-02-29 12:00')", "INTERVAL 1 mon 1 day 12:00:00"},
      {"AGE(DATE '2024-03-01', DATE '2024-01-31')", "INTERVAL 1 mon 1 day"},
      {"AGE(DATE '2024-01-31', DATE '2024-03-01')", "INTERVAL -1 mon -1 day"},
      {"AGE(TIMESTAMP 'infinity', DATE '2024-01-01')", "invalid value: cannot subtract infinite timestamps"},
      {"AGE(NULL, DATE '2024-01-01')", "NULL"},
      {"AGE('2024-03-31', '2024-02-29')", "type mismatch: expected TIMESTAMP or DATE, got TEXT"},
      {"JUSTIFY_DAYS(INTERVAL '35 days')", "INTERVAL 1 mon 5 days"},
      {"JUSTIFY_HOURS(INTERVAL '-25 hours')", "INTERVAL -1 day -01:00:00"},
      {"JUSTIFY_INTERVAL(INTERVAL '1 mon -1 day')", "INTERVAL 29 days"},
      {"JUSTIFY_INTERVAL(INTERVAL '1 mon -1 hour')", "INTERVAL 29 days 23:00:00"},
      {"JUSTIFY_DAYS('35 days')", "type mismatch: expected INTERVAL, got TEXT"},
      {"JUSTIFY_DAYS(NULL)", "NULL"},
      {"MAKE_DATE(-1, 1, 1)", "DATE 0001-01-01 BC"},
      {"MAKE_DATE(0, 1, 1)", "invalid DATE literal: make_date: date field value out of range: 0-1-1"},
      {"MAKE_DATE(2023, 2, 29)", "invalid DATE literal: make_date: date field value out of range: 2023-2-29"},
      {"MAKE_DATE(2024, -1, 1)", "invalid DATE literal: make_date: date field value out of range: 2024--1-1"},
      {"MAKE_DATE(2024, 'x', 1)", "type mismatch: expected INTEGER (MAKE_DATE month), got TEXT"},
      {"MAKE_TIME(24, 0, 0)", "TIME 24:00:00"},
      {"MAKE_TIME(23, 59, 60.0)", "TIME 24:00:00"},
      {"MAKE_TIME(24, 0, 1)", "invalid TIME literal: make_time: time field value out of range: 24:0:1"},
      {"MAKE_TIME(1, 2, '3')", "type mismatch: expected numeric seconds, got TEXT"},
      {"MAKE_TIME(1, 2, 3.5)", "TIME 01:02:03.500000"},
      {"MAKE_TIMESTAMP(2024, 2, 29, 10, 30, 15.25)", "TIMESTAMP 2024-02-29 10:30:15.250000"},
      {"MAKE_TIMESTAMP(2023, 2, 29, 'x', 0, 0)",
       "invalid DATE literal: make_timestamp: date field value out of range: 2023-2-29"},
      {"MAKE_TIMESTAMP(2024, 1, 1, 1, NULL, 0)", "NULL"},
      {"JULIANDAY(TIMESTAMP '1970-01-01 00:00')", "REAL 2440587.5"},
      {"JULIANDAY(TIMESTAMP '2000-01-01 12:00', 'ignored')", "REAL 2451545.0"},
      {"JULIANDAY(TIMESTAMP 'infinity')", "invalid value: JULIANDAY is not defined for infinite timestamps"},
      {"JULIANDAY('x')", "type mismatch: expected TIMESTAMP or DATE, got TEXT"},
      {"UNIXEPOCH(TIMESTAMP '1969-12-31 23:59:59.5')", "INTEGER 0"},
      {"UNIXEPOCH(TIMESTAMP '1969-12-31 23:59:59.5', 'SUBSEC')", "REAL -0.5"},
      {"UNIXEPOCH(TIMESTAMP '1969-12-31 23:59:59.5', 'ms')", "INTEGER 0"},
      {"UNIXEPOCH(DATE '1970-01-02', NULL)", "INTEGER 86400"},
      {"UNIXEPOCH(NULL)", "NULL"},
      {"TIMEDIFF(TIMESTAMP '2024-01-02 03:04:05', TIMESTAMP '2024-01-01')", "TEXT +0001-00-00 03:04:05.000000"},
      {"TIMEDIFF(DATE '2024-01-01', DATE '2024-01-01')", "TEXT +0000-00-00 00:00:00.000000"},
      {"TIMEDIFF(TIMESTAMP '2024-01-01 00:00:00', TIMESTAMP '2024-01-01 00:00:00.000001')",
       "TEXT -0000-00-00 00:00:00.000001"},
      {"DATE(86400)", "DATE 1970-01-02"},
      {"DATE(-1)", "DATE 1969-12-31"},
      {"DATE(1.5)", "type mismatch: expected TIMESTAMP, DATE, TEXT, or INTEGER, got REAL"},
      {"DATE(TIMESTAMP '-infinity')", "DATE -infinity"},
      {"DATE('2024-05-06', 'ignored')", "DATE 2024-05-06"},
      {"DATE(9223372036854775807)", "invalid value: timestamp out of range"},
      {"TIME(TIMESTAMP 'infinity')", "NULL"},
      {"TIME(TIMESTAMP '1969-12-31 23:00')", "TIME 23:00:00"},
      {"TIME(12)", "type mismatch: expected TIMESTAMP, TIME, or TEXT, got INTEGER"},
      {"DATETIME(DATE '2024-01-01')", "TIMESTAMP 2024-01-01 00:00:00"},
      {"DATETIME(0)", "TIMESTAMP 1970-01-01 00:00:00"},
      {"DATETIME(NULL, 1)", "NULL"},
  };
  // Error rows compare as text too, so rewording a message in the evaluator fails here. Streaming
  // the SQL names the row that broke.
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// The statement clock at `micros`, in the session zone `zone` (UTC if empty).
std::unique_ptr<StatementCellsGuard> at_clock(std::int64_t micros, std::string_view zone = {}) {
  StatementCells cells;
  cells.clock = micros;
  // The zone text must parse, because the result is unwrapped without a check.
  if (!zone.empty()) cells.session_zone = parse_time_zone(zone).value();
  auto guard = StatementCellsGuard::install(cells);
  // A gtest ASSERT needs a void function, so this helper, which returns a value, has to use
  // EXPECT.
  EXPECT_TRUE(guard) << guard.error().message();
  // Ownership of the guard passes to the caller, which must keep it in a named variable while it
  // evaluates; a discarded result would be destroyed before the first query.
  return std::move(guard).value();
}

TEST(DatetimeFunctions, current_instant_in_the_session_zone) {
  // 2024-01-01T23:30:00Z under a fixed +02:00 zone.
  constexpr std::int64_t kClock = 1'704'151'800'000'000;
  // Adding two hours to 23:30 crosses midnight, so a function that forgets the zone is off by a
  // whole day and not just by hours. LOCALTIMESTAMP and CURRENT_DATE move to January 2, while
  // NOW() and CURRENT_TIMESTAMP still print 23:30 on January 1. One-argument AGE counts from the
  // local date: 2024-01-02 minus 2023-12-01 is 1 month 1 day, where the UTC date would give
  // exactly 1 month.
  auto guard = at_clock(kClock, "+02:00");
  const std::vector<SqlCase> cases = {
      {"LOCALTIMESTAMP", "TIMESTAMP 2024-01-02 01:30:00"},
      {"CURRENT_TIMESTAMP", "TIMESTAMP 2024-01-01 23:30:00"},
      {"NOW()", "TIMESTAMP 2024-01-01 23:30:00"},
      {"CURRENT_DATE", "DATE 2024-01-02"},
      {"CURRENT_TIME", "TIME 01:30:00"},
      {"DATE('NOW')", "DATE 2024-01-02"},
      {"DATE()", "DATE 2024-01-02"},
      {"TIME('now')", "TIME 01:30:00"},
      {"DATETIME('now')", "TIMESTAMP 2024-01-02 01:30:00"},
      {"AGE(DATE '2023-12-01')", "INTERVAL 1 mon 1 day"},
      {"CURRENT_TIME(7)", "invalid value: CURRENT_TIME precision 7 must be between 0 and 6"},
      {"LOCALTIME(NULL)", "type mismatch: expected INTEGER precision, got NULL"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

TEST(DatetimeFunctions, precision_rounds_half_away_from_zero) {
  // The first field is the clock in microseconds since the epoch. At precision 0, -1.5 s becomes
  // -2 s, hence 23:59:58; rounding halves upward would give 23:59:59. At precision 1, 1.25 s
  // becomes 1.3, where half-to-even would give 1.2. A time of 23:59:59.6 rounds to 24:00:00 and
  // does not wrap to midnight.
  const std::vector<std::tuple<std::int64_t, const char*, const char*>> cases = {
      {43'200'500'000, "CURRENT_TIME(0)", "TIME 12:00:01"},
      {86'399'600'000, "LOCALTIME(0)", "TIME 24:00:00"},
      {86'399'600'000, "LOCALTIME(6)", "TIME 23:59:59.600000"},
      {-1'500'000, "CURRENT_TIMESTAMP(0)", "TIMESTAMP 1969-12-31 23:59:58"},
      {1'250'000, "CURRENT_TIMESTAMP(1)", "TIMESTAMP 1970-01-01 00:00:01.300000"},
  };
  for (const auto& [clock, sql, expected] : cases) {
    // A new guard is made for each row and destroyed at the end of the iteration, so no row sees
    // the clock of the one before.
    auto guard = at_clock(clock);
    EXPECT_EQ(eval_sql(sql), expected) << sql;
  }
}

}  // namespace
}  // namespace orvanta::sql::eval::test
