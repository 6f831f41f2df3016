// The dispatcher: argument errors before names, the arity table with its
// own words for every function, the NULL rules, and names it does not know.
#include <gtest/gtest.h>

#include <vector>

#include "scalar_function_test_util.h"

namespace orvanta::sql::eval::test {
namespace {

// Runs function calls written as SQL text through eval_sql and compares the value or error as one
// exact string. Together the tests fix the order in which a call is checked: arguments are
// evaluated first, then the name and the argument count, then the NULL rule, and argument types
// after the count. A row therefore has to pass the earlier checks to reach the one it is about.
// Calls whose special syntax keeps a wrong count from being written as SQL are given as expression
// trees instead. The tables are independent of each other and can be extended row by row.
TEST(FunctionDispatch, arity_errors_for_every_function_from_one_table) {
  // The wording differs between functions and is matched word for word. A fixed count reads
  // "requires 1 argument(s), got 2", a range such as "1 or 2 arguments" usually leaves out the
  // number received, and STRFTIME names the missing parts instead. The name is printed in upper
  // case even for abs(1, 2), but the text search functions print theirs in lower case. MIN and MAX
  // need two arguments here, while LEAST and GREATEST accept one. Many rows pass values of the
  // wrong type, such as MAKE_TIMESTAMP(1), and still get the count error.
  const std::vector<SqlCase> cases = {
      {"abs(1, 2)", "invalid value: ABS requires 1 argument(s), got 2"},
      {"ABS()", "invalid value: ABS requires 1 argument(s), got 0"},
      {"ROUND()", "invalid value: ROUND requires 1 or 2 arguments"},
      {"ROUND(1, 2, 3)", "invalid value: ROUND requires 1 or 2 arguments"},
      {"SIGN()", "invalid value: SIGN requires 1 argument(s), got 0"},
      {"SQRT(1, 2)", "invalid value: SQRT requires 1 argument(s), got 2"},
      {"ISFINITE()", "invalid value: ISFINITE requires 1 argument(s), got 0"},
      {"TYPEOF()", "invalid value: TYPEOF requires 1 argument(s), got 0"},
      {"HEX(1, 2)", "invalid value: HEX requires 1 argument(s), got 2"},
      {"MIN(1)", "invalid value: MIN requires at least 2 argument(s), got 1"},
      {"MAX(1)", "invalid value: MAX requires at least 2 argument(s), got 1"},
      {"LEAST()", "invalid value: LEAST requires at least 1 argument(s), got 0"},
      {"GREATEST()", "invalid value: GREATEST requires at least 1 argument(s), got 0"},
      {"RANDOM(1)", "invalid value: RANDOM requires 0 argument(s), got 1"},
      {"LENGTH()", "invalid value: LENGTH requires 1 argument(s), got 0"},
      {"LOWER('a', 'b')", "invalid value: LOWER requires 1 argument(s), got 2"},
      {"UPPER()", "invalid value: UPPER requires 1 argument(s), got 0"},
      {"LTRIM('a', 'b', 'c')", "invalid value: LTRIM requires 1 or 2 arguments"},
      {"RTRIM()", "invalid value: RTRIM requires 1 or 2 arguments"},
      {"SUBSTR('a')", "invalid value: SUBSTR requires 2 or 3 arguments"},
      {"REPLACE('a', 'b')", "invalid value: REPLACE requires 3 argument(s), got 2"},
      {"INSTR('a')", "invalid value: INSTR requires 2 argument(s), got 1"},
      {"NOW(1)", "invalid value: NOW requires 0 argument(s), got 1"},
      {"CURRENT_DATE(1)", "invalid value: CURRENT_DATE requires 0 argument(s), got 1"},
      {"LOCALTIME(1, 2)", "invalid value: LOCALTIME requires zero or one argument, got 2"},
      {"STATEMENT_TIMESTAMP(1)", "invalid value: STATEMENT_TIMESTAMP requires 0 argument(s), got 1"},
      {"CLOCK_TIMESTAMP(1)", "invalid value: CLOCK_TIMESTAMP requires 0 argument(s), got 1"},
      {"TRANSACTION_TIMESTAMP(1)", "invalid value: TRANSACTION_TIMESTAMP requires 0 argument(s), got 1"},
      {"DATE_BIN(1, 2)", "invalid value: DATE_BIN requires 3 argument(s), got 2"},
      {"MAKE_INTERVAL(1, 2, 3, 4, 5, 6, 7, 8)", "invalid value: MAKE_INTERVAL accepts at most 7 arguments"},
      {"AT_TIMEZONE(1)", "invalid value: AT_TIMEZONE requires 2 argument(s), got 1"},
      {"JULIANDAY()", "invalid value: JULIANDAY requires at least 1 argument"},
      {"UNIXEPOCH()", "invalid value: UNIXEPOCH requires at least 1 argument"},
      {"TIMEDIFF(1)", "invalid value: TIMEDIFF requires 2 argument(s), got 1"},
      {"STRFTIME('%Y')", "invalid value: STRFTIME requires format + value"},
      {"AGE()", "invalid value: AGE requires 2 argument(s), got 0"},
      {"AGE(1, 2, 3)", "invalid value: AGE requires 2 argument(s), got 3"},
      {"JUSTIFY_DAYS()", "invalid value: JUSTIFY_DAYS requires 1 argument(s), got 0"},
      {"MAKE_DATE(1, 2)", "invalid value: MAKE_DATE requires 3 argument(s), got 2"},
      {"MAKE_TIMESTAMP(1)", "invalid value: MAKE_TIMESTAMP requires 6 argument(s), got 1"},
      {"DATE_TRUNC('day')", "invalid value: DATE_TRUNC requires 2 or 3 arguments"},
      {"DATE_PART('day')", "invalid value: DATE_PART requires 2 argument(s), got 1"},
      {"TO_JSONB()", "invalid value: TO_JSONB requires 1 argument(s), got 0"},
      {"JSONB_EXTRACT_PATH()", "invalid value: JSONB_EXTRACT_PATH requires at least 1 argument"},
      {"JSON_SET('{}', '{a}')", "invalid value: JSON_SET requires 3 or 4 arguments"},
      {"JSON_HAS_KEY('{}')", "invalid value: JSON_HAS_KEY requires 2 argument(s), got 1"},
      {"JSONB_PATH_QUERY_TZ('{}')", "invalid value: JSONB_PATH_QUERY_TZ requires at least 2 argument(s), got 1"},
      {"TO_TSVECTOR()", "invalid value: to_tsvector requires 1 or 2 arguments"},
      {"WEBSEARCH_TO_TSQUERY('a', 'b', 'c')", "invalid value: websearch_to_tsquery requires 1 or 2 arguments"},
  };
  // Here sql is the input as well as the failure label, unlike the label in the expression tables,
  // so a typing error in a row shows up as a different result.
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
  // Names whose calls the parser reads with its own syntax.
  expect_tree_cases({
      {"CEIL()", fn("CEIL", {}), "invalid value: CEIL requires 1 argument(s), got 0"},
      {"CEILING(1, 2)", fn("CEILING", {i(1), i(2)}), "invalid value: CEILING requires 1 argument(s), got 2"},
      {"FLOOR()", fn("FLOOR", {}), "invalid value: FLOOR requires 1 argument(s), got 0"},
      {"TRIM()", fn("TRIM", {}), "invalid value: TRIM requires 1 or 2 arguments"},
      {"SUBSTRING(a, 1, 2, 3)", fn("SUBSTRING", {t("a"), i(1), i(2), i(3)}),
       "invalid value: SUBSTRING requires 2 or 3 arguments"},
  });
}

// Values are not converted to fit a parameter: SQRT refuses '4', SUBSTR refuses 1.0 where an
// INTEGER is due, and JUSTIFY_HOURS refuses the text '1 hour'. BOOLEAN does not count as a number
// either, although the logical operators accept integers as booleans. The expected type in the
// message is worded for each function, and the MAKE_ functions also name the parameter, as in
// "MAKE_TIMESTAMP min".
TEST(FunctionDispatch, type_errors_for_every_function_that_checks_types) {
  // In rows with several arguments only one has a wrong type, so the message can be traced to that
  // argument; keep this when adding rows. MAKE_TIMESTAMP needs INTEGER for the minute but any
  // numeric type for the seconds. AGE(TIME '10:00') gets as far as the type check, so a single
  // argument passes the count check of AGE, although its count error speaks of 2. FLOOR, SUBSTRING
  // and EXTRACT can be written as SQL here because their calls are well formed.
  const std::vector<SqlCase> cases = {
      {"ABS('a')", "type mismatch: expected numeric, got TEXT"},
      {"FLOOR(TRUE)", "type mismatch: expected numeric, got BOOLEAN"},
      {"ROUND(DATE '2024-01-01')", "type mismatch: expected numeric, got DATE"},
      {"ROUND(1.5, '1')", "type mismatch: expected INTEGER, got TEXT"},
      {"SIGN('1')", "type mismatch: expected numeric, got TEXT"},
      {"SQRT('4')", "type mismatch: expected numeric, got TEXT"},
      {"SUBSTR('abc', 1.0)", "type mismatch: expected INTEGER, got REAL"},
      {"SUBSTRING('abc', 1, '2')", "type mismatch: expected INTEGER, got TEXT"},
      {"DATE(TRUE)", "type mismatch: expected TIMESTAMP, DATE, TEXT, or INTEGER, got BOOLEAN"},
      {"TIME(DATE '2024-01-01')", "type mismatch: expected TIMESTAMP, TIME, or TEXT, got DATE"},
      {"DATETIME(1.5)", "type mismatch: expected TIMESTAMP, DATE, TEXT, or INTEGER, got REAL"},
      {"DATE_BIN(1, TIMESTAMP '2024-01-01', TIMESTAMP '2024-01-01')", "type mismatch: expected INTERVAL stride, got INTEGER"},
      {"MAKE_INTERVAL(TRUE)", "type mismatch: expected numeric, got BOOLEAN"},
      {"CURRENT_TIMESTAMP('3')", "type mismatch: expected INTEGER precision, got TEXT"},
      {"LOCALTIMESTAMP(1.0)", "type mismatch: expected INTEGER precision, got REAL"},
      {"CURRENT_TIME(TRUE)", "type mismatch: expected INTEGER precision, got BOOLEAN"},
      {"AT_TIMEZONE(1, 'UTC')", "type mismatch: expected TIMESTAMP or DATE, got INTEGER"},
      {"AT_TIMEZONE(DATE '2024-01-01', 1)", "type mismatch: expected TEXT time zone, got INTEGER"},
      {"JULIANDAY(1)", "type mismatch: expected TIMESTAMP or DATE, got INTEGER"},
      {"UNIXEPOCH('x')", "type mismatch: expected TIMESTAMP or DATE, got TEXT"},
      {"TIMEDIFF(1, DATE '2024-01-01')", "type mismatch: expected TIMESTAMP or DATE, got INTEGER"},
      {"STRFTIME(1, DATE '2024-01-01')", "type mismatch: expected TEXT format, got INTEGER"},
      {"STRFTIME('%Y', INTERVAL '1 day')", "type mismatch: expected temporal type, got INTERVAL"},
      {"AGE(TIME '10:00')", "type mismatch: expected TIMESTAMP or DATE, got TIME"},
      {"JUSTIFY_INTERVAL(1)", "type mismatch: expected INTERVAL, got INTEGER"},
      {"JUSTIFY_HOURS('1 hour')", "type mismatch: expected INTERVAL, got TEXT"},
      {"MAKE_DATE('2024', 1, 1)", "type mismatch: expected INTEGER (MAKE_DATE year), got TEXT"},
      {"MAKE_TIME(1, 2.0, 3)", "type mismatch: expected INTEGER (MAKE_TIME minute), got REAL"},
      {"MAKE_TIMESTAMP(2024, 1, 1, 1, 'x', 0)", "type mismatch: expected INTEGER (MAKE_TIMESTAMP min), got TEXT"},
      {"MAKE_TIMESTAMP(2024, 1, 1, 1, 1, TRUE)", "type mismatch: expected numeric seconds, got BOOLEAN"},
      {"DATE_TRUNC(1, DATE '2024-01-01')", "type mismatch: expected TEXT unit name, got INTEGER"},
      {"DATE_TRUNC('day', 1)", "type mismatch: expected temporal type, got INTEGER"},
      {"DATE_PART(TRUE, DATE '2024-01-01')", "type mismatch: expected TEXT field name, got BOOLEAN"},
      {"EXTRACT(DAY FROM 'x')", "type mismatch: expected temporal type, got TEXT"},
      {"JSON_HAS_KEY('{}'::JSON, 1)", "type mismatch: expected TEXT key, got INTEGER"},
      {"JSONB_HAS_ANY_KEY('{}'::JSONB, 1)", "type mismatch: expected TEXT array or JSON array, got INTEGER"},
      {"JSON_HAS_ALL_KEYS(1, 'a')", "type mismatch: expected JSON or JSONB, got INTEGER"},
  };
  // The type received is part of the compared text, so a row also notices when a literal such as
  // 1.0 is no longer read as REAL.
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// Most rows break two rules at once, or differ from a neighbour in one detail, to show which check
// wins. FOO(1/0) reports the division and FOO(1) the unknown name, so arguments are evaluated
// first. ABS(NULL, NULL) reports the count and ABS(NULL) gives NULL, so the count is checked
// before NULL is looked at. Moving one of these checks changes the error that users see.
TEST(FunctionDispatch, order_of_checks_and_null_rules) {
  // In the JSONB_SET row the NULL document decides alone, whatever the path and the new value are.
  // In the JSON_HAS_KEY row the NULL comes second, so the result comes from the function body.
  // COUNT is refused with the same words as an unknown name such as FOO. CONCAT() has no minimum
  // count and returns TEXT instead of NULL or an error; the space at the end of its expected
  // string belongs to the type prefix and must stay.
  const std::vector<SqlCase> cases = {
      // Argument errors come before any name or count check.
      {"FOO(1/0)", "division by zero"},
      {"ABS(1/0, 2)", "division by zero"},
      {"FOO(1)", "unsupported: scalar function: FOO"},
      // The count is checked before the NULL rule.
      {"ABS(NULL, NULL)", "invalid value: ABS requires 1 argument(s), got 2"},
      {"ABS(NULL)", "NULL"},
      // "first": only the first argument decides; later NULLs reach the body.
      {"JSONB_SET(NULL, '{a}', '1')", "NULL"},
      {"JSON_HAS_KEY('{}', NULL)", "NULL"},
      {"TO_TSVECTOR(NULL)", "NULL"},
      // Aggregates and window names are not scalar functions.
      {"COUNT(1)", "unsupported: scalar function: COUNT"},
      {"CONCAT()", "TEXT "},
  };
  // Compared without trimming, which is why the space after TEXT in the last row matters.
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

}  // namespace
}  // namespace orvanta::sql::eval::test
