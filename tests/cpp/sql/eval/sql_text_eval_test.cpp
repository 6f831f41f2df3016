// Expressions as SQL text, through the parser and the front end's lowering,
// evaluated: the families' key results hold for the trees lowering builds.
#include <gtest/gtest.h>

#include "eval_test_util.h"
#include "sql/frontend/lowering_test_util.h"

namespace orvanta::sql::eval::test {
namespace {

// Runs SQL text through lowering and evaluation and compares the one-line outcome with the
// expected text. A failure in lowering gets a "lowering: " prefix, so it can't pass for an
// evaluation error with the same message.
std::string eval_sql(std::string_view sql) {
  auto e = frontend::test::lower_text(sql);
  if (!e) return "lowering: " + e.error().message();
  return eval_text(*e);
}

TEST(SqlTextEval, lowered_expressions_evaluate_by_the_rules) {
  // Expected errors carry no prefix, which shows that these expressions were lowered and failed
  // only when evaluated: foo('A') gets through the front end and is refused by the evaluator.
  // COALESCE(NULL, 2, 1/0) stops at 2 and never divides, whereas TRUE OR (1/0 = 1) does evaluate
  // its right side.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2 NOT IN (NULL, 1)", "NULL"},
      {"0 NOT BETWEEN 1 AND NULL", "BOOLEAN TRUE"},
      {"'ABC' LIKE 'a%'", "BOOLEAN TRUE"},
      {"1 = ALL(ARRAY[])", "BOOLEAN TRUE"},
      {"1 = ANY(ARRAY[NULL, 1])", "BOOLEAN TRUE"},
      {"FALSE AND NULL", "BOOLEAN FALSE"},
      {"TRUE OR (1/0 = 1)", "division by zero"},
      {"-7 % 2", "INTEGER -1"},
      {"9223372036854775807 + 1", "integer overflow"},
      {"'1' + 1", "type mismatch: expected numeric, got TEXT and INTEGER"},
      {"CASE NULL WHEN NULL THEN 1 ELSE 2 END", "INTEGER 2"},
      {"2 AND 1", "BOOLEAN TRUE"},
      {"CAST('1.9' AS INTEGER)", "INTEGER 1"},
      {"COALESCE(NULL, 2, 1/0)", "INTEGER 2"},
      {"'a%' LIKE 'a!%' ESCAPE '!'", "BOOLEAN TRUE"},
      {"NULL IS NOT DISTINCT FROM NULL", "BOOLEAN TRUE"},
      {"DATE '2024-02-28' + 1", "DATE 2024-02-29"},
      {"'[1,2]'::VECTOR(2) <-> '[4,6]'::VECTOR(2)", "REAL 5.0"},
      {"'abc' = 'ABC' COLLATE NOCASE", "BOOLEAN TRUE"},
      {"foo('A')", "unsupported: scalar function: FOO"},
      {"'{\"a\":1}'::JSONB -> 'a'", "JSONB 1"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

}  // namespace
}  // namespace orvanta::sql::eval::test
