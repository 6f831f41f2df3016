// Numeric, type, instant and interval-helper functions: results, exact
// errors and NULL rules.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "scalar_function_test_util.h"

namespace orvanta::sql::eval::test {
namespace {

// Evaluates SQL text with eval_sql and compares the single string that comes back: a type name
// with a value, a bare NULL, or the message of an error. That shared form lets results, NULL rules
// and failures sit side by side in one table, whose rows run in turn and print their SQL on a
// mismatch. Values handed over as expression trees go through expect_tree_cases instead. The clock
// test differs in needing state: it installs statement cells first and holds the guard while it
// evaluates.
TEST(NumericFunctions, results_errors_and_nulls) {
  // CEIL and FLOOR return INTEGER, so a REAL beyond its range saturates (1e300 gives the largest
  // INTEGER) and NaN becomes 0. ROUND takes halves away from zero: 2.5 gives 3.0 and -2.5 gives
  // -3.0. 0.49999999999999994 is the largest REAL below 0.5; adding 0.5 and taking the floor would
  // round the sum up to 1.0, hence the expected 0.0.
  const std::vector<SqlCase> cases = {
      {"ABS(-9223372036854775808)", "integer overflow"},
      {"ABS(-5)", "INTEGER 5"},
      {"ABS(-0.0)", "REAL 0.0"},
      {"ABS(-2.5)", "REAL 2.5"},
      {"ABS('x')", "type mismatch: expected numeric, got TEXT"},
      {"CEIL(1.2)", "INTEGER 2"},
      {"CEILING(-1.2)", "INTEGER -1"},
      {"FLOOR(-1.2)", "INTEGER -2"},
      {"FLOOR(7)", "INTEGER 7"},
      {"CEIL(1e300)", "INTEGER 9223372036854775807"},
      {"FLOOR(-1e300)", "INTEGER -9223372036854775808"},
      {"CEIL(CAST('NaN' AS REAL))", "INTEGER 0"},
      {"CEIL('1')", "type mismatch: expected numeric, got TEXT"},
      {"SIGN(-0.0)", "INTEGER 0"},
      {"SIGN(2.5)", "INTEGER 1"},
      {"SIGN(-7)", "INTEGER -1"},
      {"SIGN(TRUE)", "type mismatch: expected numeric, got BOOLEAN"},
      {"SQRT(-1)", "NULL"},
      {"SQRT(-0.5)", "NULL"},
      {"SQRT(4)", "REAL 2.0"},
      {"SQRT(2.25)", "REAL 1.5"},
      {"SQRT(NULL)", "NULL"},
      {"ROUND(2.5)", "REAL 3.0"},
      {"ROUND(-2.5)", "REAL -3.0"},
      {"ROUND(0.49999999999999994)", "REAL 0.0"},
      {"ROUND(1.2345, 2)", "REAL 1.23"},
      {"ROUND(1234, -2)", "REAL 1200.0"},
      {"ROUND(7)", "REAL 7.0"},
      {"ROUND(1.5, NULL)", "NULL"},
      {"ROUND(1.5, 1.0)", "type mismatch: expected INTEGER, got REAL"},
      {"ROUND('a')", "type mismatch: expected numeric, got TEXT"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

TEST(TypeFunctions, typeof_isfinite_hex_concat) {
  // HEX(255) encodes the text '255', byte by byte 32 35 35, not the number. CONCAT skips NULL and
  // gives empty text when nothing is left, whereas HEX and ISFINITE pass NULL on.
  const std::vector<SqlCase> cases = {
      {"TYPEOF(NULL)", "TEXT null"},
      {"TYPEOF(1.0)", "TEXT real"},
      {"TYPEOF(1)", "TEXT integer"},
      {"TYPEOF(DATE '2024-01-01')", "TEXT date"},
      {"TYPEOF(INTERVAL '1 day')", "TEXT interval"},
      {"ISFINITE(TIMESTAMP 'infinity')", "BOOLEAN FALSE"},
      {"ISFINITE(DATE '-infinity')", "BOOLEAN FALSE"},
      {"ISFINITE(DATE '2024-01-01')", "BOOLEAN TRUE"},
      {"ISFINITE('x')", "BOOLEAN TRUE"},
      {"ISFINITE(NULL)", "NULL"},
      {"HEX('abc')", "TEXT 616263"},
      {"HEX(255)", "TEXT 323535"},
      {"HEX('')", "TEXT "},
      {"HEX(NULL)", "NULL"},
      {"CONCAT('a', NULL, 1)", "TEXT a1"},
      {"CONCAT(NULL, NULL)", "TEXT "},
      {"CONCAT(1.5, TRUE, DATE '2024-01-02')", "TEXT 1.5TRUE2024-01-02"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
  // The literal node hands ABS the smallest INTEGER without going through the parser's sign
  // handling. Its magnitude, 9223372036854775808, is one more than the largest INTEGER, so there
  // is no result to return.
  expect_tree_cases({
      {"HEX(x'00ff')", fn("HEX", {blob({0x00, 0xff})}), "TEXT 00FF"},
      {"ABS of the smallest INTEGER", fn("ABS", {i(std::numeric_limits<std::int64_t>::min())}), "integer overflow"},
  });
}

TEST(IntervalHelpers, date_bin_and_make_interval) {
  // 22:30 lies 1.5 hours before the origin; the floor of -1.5 is -2, giving 22:00, where cutting
  // toward zero would give 23:00. MAKE_INTERVAL takes years, months, weeks, days, hours, minutes
  // and seconds, with NULL or absent ones as zero: (0, 0, 1, 2, 3, 4) is 7 + 2 = 9 days and
  // 03:04:00. A fraction of a year is dropped, but one of a second is kept.
  const std::vector<SqlCase> cases = {
      {"DATE_BIN(INTERVAL '15 minutes', TIMESTAMP '2020-02-11 15:44:17', TIMESTAMP '2001-01-01')",
       "TIMESTAMP 2020-02-11 15:30:00"},
      // A source before the origin bins downwards (floor), not toward the origin.
      {"DATE_BIN(INTERVAL '1 hour', TIMESTAMP '2000-12-31 22:30:00', TIMESTAMP '2001-01-01')",
       "TIMESTAMP 2000-12-31 22:00:00"},
      {"DATE_BIN(INTERVAL '1 day', TIMESTAMP 'infinity', TIMESTAMP '2001-01-01')", "TIMESTAMP infinity"},
      {"DATE_BIN(INTERVAL '1 day', TIMESTAMP '2001-01-01', TIMESTAMP '-infinity')",
       "invalid value: DATE_BIN origin must be finite"},
      {"DATE_BIN(INTERVAL '1 month', TIMESTAMP '2001-01-01', TIMESTAMP '2001-01-01')",
       "unsupported: DATE_BIN stride cannot contain months or years"},
      {"DATE_BIN(INTERVAL '0 seconds', TIMESTAMP '2001-01-01', TIMESTAMP '2001-01-01')",
       "invalid value: DATE_BIN stride must be positive"},
      {"DATE_BIN(INTERVAL '-1 day', TIMESTAMP '2001-01-01', TIMESTAMP '2001-01-01')",
       "invalid value: DATE_BIN stride must be positive"},
      {"DATE_BIN('15 minutes', TIMESTAMP '2001-01-01', TIMESTAMP '2001-01-01')",
       "type mismatch: expected INTERVAL stride, got TEXT"},
      {"DATE_BIN(INTERVAL '1 day', DATE '2001-01-01', TIMESTAMP '2001-01-01')",
       "type mismatch: expected TIMESTAMP, TIMESTAMP, got DATE, TIMESTAMP"},
      {"DATE_BIN(NULL, TIMESTAMP '2001-01-01', TIMESTAMP '2001-01-01')", "NULL"},
      {"MAKE_INTERVAL(1, NULL, 1)", "INTERVAL 1 year 7 days"},
      {"MAKE_INTERVAL(0, 0, 0, 0, 0, 0, 1.5)", "INTERVAL 00:00:01.500000"},
      {"MAKE_INTERVAL(0, 2147483648)", "invalid value: interval out of range"},
      {"MAKE_INTERVAL(9223372036854775807)", "invalid value: interval out of range"},
      {"MAKE_INTERVAL(0, 0, 0, 0, 0, 0, 1e300)", "invalid value: interval out of range"},
      {"MAKE_INTERVAL(1.9)", "INTERVAL 1 year"},
      {"MAKE_INTERVAL(0, 0, 1, 2, 3, 4)", "INTERVAL 9 days 03:04:00"},
      {"MAKE_INTERVAL('1')", "type mismatch: expected numeric, got TEXT"},
      {"MAKE_INTERVAL()", "INTERVAL 00:00:00"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

TEST(InstantFunctions, clocks_follow_the_installed_cells) {
  StatementCells cells;
  // Both cells count microseconds since 1970. They differ by a second so that a function reading
  // the wrong one gives a visibly wrong time.
  cells.clock = 1'000'000;  // 1970-01-01 00:00:01
  cells.start = 2'000'000;
  // The guard needs a name: a temporary would be destroyed at the end of this statement, before
  // any evaluation. Declared after cells, it is also destroyed before them.
  auto guard = StatementCellsGuard::install(cells);
  // Without installed cells the comparisons below would mean nothing, so a failure ends the test
  // here. The error is read only when the assertion fails.
  ASSERT_TRUE(guard) << guard.error().message();
  EXPECT_EQ(eval_sql("TRANSACTION_TIMESTAMP()"), "TIMESTAMP 1970-01-01 00:00:01");
  // The wall clock is well past the installed statement clock.
  EXPECT_NE(eval_sql("CLOCK_TIMESTAMP()"), "TIMESTAMP 1970-01-01 00:00:01");
  // Reads the start cell, whereas TRANSACTION_TIMESTAMP above reads the clock cell.
  EXPECT_EQ(eval_sql("STATEMENT_TIMESTAMP()"), "TIMESTAMP 1970-01-01 00:00:02");
}

}  // namespace
}  // namespace orvanta::sql::eval::test
