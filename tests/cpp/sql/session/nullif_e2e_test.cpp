// NULLIF through a connection: NULL when its operands are equal under `=`
// (collations included), else the first operand; in a select list, in WHERE
// and in the values of INSERT; and its arity error.
#include <gtest/gtest.h>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

class SqlNullif : public SqlE2e {};

TEST_F(SqlNullif, AnswersNullOnlyWhenTheOperandsAreEqual) {
  expect_rows({
      {"SELECT NULLIF(1, 1)", "NULL"},
      {"SELECT NULLIF(1, 2)", "1"},
      {"SELECT NULLIF(NULL, 1)", "NULL"},
      {"SELECT NULLIF(1, NULL)", "1"},
      {"SELECT NULLIF(1, 1.0)", "NULL"},
      {"SELECT NULLIF('a', 'A')", "a"},
      {"SELECT NULLIF('a' COLLATE NOCASE, 'A')", "NULL"},
      {"SELECT NULLIF(1)", "parse error: NULLIF requires exactly two arguments"},
      {"SELECT NULLIF(1, 2, 3)", "parse error: NULLIF requires exactly two arguments"},
  });
}

TEST_F(SqlNullif, GuardsADivisionInWhereAndInInsert) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER);"
      "INSERT INTO t VALUES (1, 10, 2), (2, 10, 0), (3, 9, 3);"
      "CREATE TABLE q (id INTEGER PRIMARY KEY, r INTEGER);"
      "INSERT INTO q VALUES (1, 10 / NULLIF(2, 0)), (2, 10 / NULLIF(0, 0))");
  expect_rows({
      {"SELECT id FROM t WHERE a / NULLIF(b, 0) > 3", "1"},
      {"SELECT id FROM t WHERE a / NULLIF(b, 0) IS NULL", "2"},
      {"SELECT id, a / NULLIF(b, 0) FROM t", "1|5, 2|NULL, 3|3"},
      {"SELECT r FROM q ORDER BY id", "5, NULL"},
  });
}

}  // namespace
}  // namespace orvanta::sql::session::test
