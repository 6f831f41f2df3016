// SELECT as SQL text through a connection: access paths give the rows a full
// scan gives, ORDER BY / LIMIT / OFFSET rules, output column names, snapshot
// visibility and the errors of unknown tables and unsupported forms.
#include <gtest/gtest.h>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// Compares SELECT results as text: inherited helpers run SQL on the fixture's connection and
// render rows as one string, with "|" between columns, ", " between rows and an empty string for
// no rows. An error's message stands in place of the rows, so one list of cases can mix results
// and failures. Tests that read tables create them first, and some add rows or an index midway, so
// statement order within a test matters. Where a case has no ORDER BY, its expected text also pins
// the order rows come back in.
class SqlSelect : public SqlE2e {};

TEST_F(SqlSelect, WithoutFromGivesOneRow) {
  expect_rows({{"SELECT 1", "1"}, {"SELECT 1 + 2, 'x'", "3|x"}, {"SELECT 1 WHERE 1 = 0", ""}});
}

TEST_F(SqlSelect, AccessPathsGiveTheRowsOfAFullScan) {
  // The keys differ in kind: integer, two-column, REAL and NOCASE text. Table r stores 0.0 while z
  // stores -0.0, so both signs of zero are met as a stored key.
  run("CREATE TABLE t (id INT PRIMARY KEY, v TEXT);"
      "CREATE TABLE k2 (a INT, b INT, c TEXT, PRIMARY KEY (a, b));"
      "CREATE TABLE r (x REAL PRIMARY KEY);"
      "CREATE TABLE n (s TEXT COLLATE NOCASE PRIMARY KEY);"
      "INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c'),(4,'d'),(5,'e');"
      "INSERT INTO k2 VALUES (1,1,'x'),(1,2,'y'),(2,1,'z');"
      "INSERT INTO r VALUES (-1.5),(0.0),(2.5);"
      "CREATE TABLE z (x REAL PRIMARY KEY); INSERT INTO z VALUES (-1.0),(-0.0),(1.0);"
      "INSERT INTO n VALUES ('Apple'),('banana')");
  // A fractional bound must not be rounded onto the integer key: id > 2.5 starts at 3, and id =
  // 2.5 matches nothing. NOT BETWEEN NULL AND 3 means id < NULL OR id > 3, so the unknown half
  // still lets 4 and 5 through. Both zeros compare equal, so x >= 0 keeps -0.0 and x > 0 drops it.
  expect_rows({
      {"SELECT v FROM t WHERE 5 = id", "e"},
      {"SELECT id FROM t WHERE id > 2.5", "3, 4, 5"},
      {"SELECT id FROM t WHERE id = 2.5", ""},
      {"SELECT id FROM t WHERE id >= 2 AND id < 4", "2, 3"},
      {"SELECT id FROM t WHERE id BETWEEN 4 AND 10", "4, 5"},
      {"SELECT id FROM t WHERE id NOT BETWEEN NULL AND 3", "4, 5"},
      {"SELECT id FROM t WHERE v = 'c'", "3"},
      {"SELECT c FROM k2 WHERE a = 1", "x, y"},
      {"SELECT c FROM k2 WHERE a = 1 AND b > 1", "y"},
      {"SELECT x FROM r WHERE x >= 0", "0.0, 2.5"},
      {"SELECT x FROM r WHERE x >= -0.0", "0.0, 2.5"},
      {"SELECT x FROM z WHERE x >= 0", "-0.0, 1.0"},
      {"SELECT x FROM z WHERE x > 0", "1.0"},
      {"SELECT x FROM z WHERE x <= 0", "-1.0, -0.0"},
      {"SELECT s FROM n WHERE s = 'APPLE'", "Apple"},
      {"SELECT s FROM n WHERE s > 'apple'", "banana"},
  });
}

TEST_F(SqlSelect, SecondaryIndexBoundsMatchAScan) {
  // Only rows 2 and 3 qualify. Row 1 sits on the excluded bound c = 3, row 4 has c = 10 just past
  // the included 9, and rows 5 and 6 differ in b and a.
  run("CREATE TABLE t (id INT PRIMARY KEY, a INT, b INT, c INT);"
      "INSERT INTO t VALUES (1,1,2,3),(2,1,2,4),(3,1,2,9),(4,1,2,10),(5,1,3,5),(6,2,2,5)");
  // The reference answer has to be taken before t_abc is created below, while id is the only key
  // on t.
  const std::string by_scan = rows("SELECT id FROM t WHERE a=1 AND b=2 AND c>3 AND c<=9 ORDER BY id");
  run("CREATE TABLE ix (id INT PRIMARY KEY, a INT, b INT, c INT, UNIQUE (a, b, c));"
      "INSERT INTO ix SELECT * FROM t");
  EXPECT_EQ(rows("SELECT id FROM ix WHERE a=1 AND b=2 AND c>3 AND c<=9 ORDER BY id"), by_scan);
  // No ORDER BY is needed for equal text here: the matching rows have c = 4 and c = 9, so (a, b,
  // c) order and id order agree.
  EXPECT_EQ(rows("SELECT id FROM ix WHERE a=1 AND b=2 AND c>3 AND c<=9"), by_scan);
  EXPECT_EQ(exec("CREATE INDEX t_abc ON t (a, b, c)"), "ok");
  // Literal answers here also anchor by_scan, which was so far only compared with other queries.
  // For a = 1 the index order is ids 1 to 5, so the descending sort cannot be skipped.
  expect_rows({{"SELECT id FROM t WHERE a=1 AND b=2 AND c>3 AND c<=9 ORDER BY id", "2, 3"},
               {"SELECT id FROM t WHERE a=1 ORDER BY id DESC", "5, 4, 3, 2, 1"}});
}

TEST_F(SqlSelect, OrderByNullsAndPositions) {
  // Rows go in as 3, 1, 2 and the NULL belongs to the highest key, so neither insertion order nor
  // key order passes for a sort on b.
  run("CREATE TABLE t (a INT PRIMARY KEY, b INT); INSERT INTO t VALUES (3,NULL),(1,5),(2,7)");
  // NULL sorts as the smallest value: first when ascending, last under DESC, unless NULLS FIRST or
  // LAST says otherwise. An integer in ORDER BY is a 1-based output column, so with two columns
  // both 0 and 3 are out of range.
  expect_rows({
      {"SELECT a FROM t ORDER BY b", "3, 1, 2"},
      {"SELECT a FROM t ORDER BY b DESC", "2, 1, 3"},
      {"SELECT a FROM t ORDER BY b NULLS LAST", "1, 2, 3"},
      {"SELECT a FROM t ORDER BY b DESC NULLS FIRST", "3, 2, 1"},
      {"SELECT a, b FROM t ORDER BY 2 DESC", "2|7, 1|5, 3|NULL"},
      {"SELECT a, b FROM t ORDER BY 3", "invalid value: ORDER BY position 3 out of range"},
      {"SELECT a, b FROM t ORDER BY 0", "invalid value: ORDER BY position 0 out of range"},
      {"SELECT a AS z FROM t ORDER BY z DESC", "3, 2, 1"},
  });
}

TEST_F(SqlSelect, LimitAndOffsetEdges) {
  run("CREATE TABLE t (a INT PRIMARY KEY)");
  for (int i = 1; i <= 12; ++i) ASSERT_EQ(exec("INSERT INTO t VALUES (" + std::to_string(i) + ")"), "1 rows");
  // The two clauses may come in either order, and OFFSET applies first: skipping 5 of 12 rows
  // leaves 7, fewer than the limit of 10. A negative LIMIT gives no rows and a negative OFFSET
  // skips none, but a NULL LIMIT is a type error, not "no limit".
  expect_rows({
      {"SELECT a FROM t ORDER BY a OFFSET 5 LIMIT 10", "6, 7, 8, 9, 10, 11, 12"},
      {"SELECT a FROM t ORDER BY a LIMIT 10 OFFSET 5", "6, 7, 8, 9, 10, 11, 12"},
      {"SELECT a FROM t ORDER BY a DESC LIMIT 2", "12, 11"},
      {"SELECT a FROM t LIMIT 0", ""},
      {"SELECT a FROM t ORDER BY a LIMIT NULL OFFSET 10", "type mismatch: expected INTEGER, got NULL"},
      {"SELECT a FROM t LIMIT -1", ""},
      {"SELECT a FROM t ORDER BY a LIMIT 2 OFFSET -5", "1, 2"},
      {"SELECT a FROM t ORDER BY a OFFSET 20", ""},
  });
}

TEST_F(SqlSelect, OutputColumnNames) {
  run("CREATE TABLE t (a INT PRIMARY KEY, b TEXT)");
  // The table stays empty, so names must come from the statement alone. An alias wins, a column
  // reference keeps the query's own spelling (T.a, not t.a), and an unaliased CAST or unary minus
  // is named "?".
  const std::vector<SqlCase> cases = {
      {"SELECT a + 1, 'x', CAST(a AS TEXT), -a FROM t", "a + 1,x,?,?"},
      {"SELECT T.a FROM t", "T.a"},
      {"SELECT t.b, a AS alias FROM t", "t.b,alias"},
      {"SELECT * FROM t", "a,b"},
      {"SELECT COUNT(*) FROM t", "COUNT(*)"},
      {"SELECT COUNT(*) AS n, SUM(a) FROM t", "n,SUM(a)"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(columns(c.sql), c.expected) << c.sql;
}

TEST_F(SqlSelect, CountOfAnEmptyTable) {
  run("CREATE TABLE t (a INT PRIMARY KEY)");
  // An aggregate without GROUP BY gives one row even over no input. LIMIT applies to that row
  // afterwards, so LIMIT 0 removes it.
  expect_rows({{"SELECT COUNT(*) FROM t", "0"}, {"SELECT COUNT(*) FROM t LIMIT 0", ""}});
}

TEST_F(SqlSelect, WriteTransactionSeesItsOwnRowsOtherSnapshotsDoNot) {
  run("CREATE TABLE t (a INT PRIMARY KEY); INSERT INTO t VALUES (1)");
  Connection other = connect(db_);
  ASSERT_EQ(exec("BEGIN"), "ok");
  ASSERT_EQ(exec("INSERT INTO t VALUES (2)"), "1 rows");
  EXPECT_EQ(rows("SELECT a FROM t ORDER BY a"), "1, 2");
  // The uncommitted row must be found by key lookup as well as by the scan above.
  EXPECT_EQ(rows("SELECT a FROM t WHERE a = 2"), "2");
  auto before = other.query("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(row_text(before->rows.at(0)), "1");
  ASSERT_EQ(exec("COMMIT"), "ok");
  // This connection never ran BEGIN, so its second query reads a fresh snapshot and sees the row
  // committed in between.
  auto after = other.query("SELECT a FROM t WHERE a = 2");
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->rows.size(), 1u);
  EXPECT_EQ(rows("SELECT a FROM t ORDER BY a"), "1, 2");
}

TEST_F(SqlSelect, ParametersBindInWhereAndLimit) {
  run("CREATE TABLE t (id INT PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c')");
  const std::vector<Value> id{Value::integer(2)};
  EXPECT_EQ(rows("SELECT * FROM t WHERE id = $1", id), "2|b");
  const std::vector<Value> text_id{Value::text("3")};
  // Holds a text parameter to whatever the quoted literal gives, without fixing that answer here.
  EXPECT_EQ(rows("SELECT v FROM t WHERE id = $1", text_id), rows("SELECT v FROM t WHERE id = '3'"));
  const std::vector<Value> limit{Value::integer(1)};
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id DESC LIMIT $1", limit), "3");
  EXPECT_EQ(rows("SELECT * FROM t WHERE id = $1"), "parameter count mismatch: expected 1, got 0");
}

TEST_F(SqlSelect, ErrorsAndUnsupportedForms) {
  run("CREATE TABLE t (x INT PRIMARY KEY, y INT); CREATE TABLE u (x INT PRIMARY KEY)");
  // Both tables are empty, so these errors can only come from resolving names, not from evaluating
  // a row. The last two cases show that an output alias is a valid name in ORDER BY and GROUP BY.
  expect_rows({
      {"SELECT * FROM missing", "table 'missing' not found"},
      {"SELECT x FROM t WHERE x IN (SELECT nope FROM u)", "column 'nope' not found"},
      {"SELECT nope FROM t", "column 'nope' not found"},
      {"SELECT x FROM t WHERE nope = 1", "column 'nope' not found"},
      {"SELECT x + nope FROM t WHERE x > 0", "column 'nope' not found"},
      {"SELECT DISTINCT nope FROM t", "column 'nope' not found"},
      {"SELECT x FROM t WHERE x = 1 AND nope = 1", "column 'nope' not found"},
      {"SELECT * FROM t WHERE x = 1 AND nope = 2", "column 'nope' not found"},
      {"SELECT COUNT(*) FROM t WHERE nope = 1", "column 'nope' not found"},
      {"SELECT COUNT(nope) FROM t", "column 'nope' not found"},
      {"SELECT nope, COUNT(*) FROM t", "column 'nope' not found"},
      {"SELECT x FROM t UNION SELECT nope FROM t", "column 'nope' not found"},
      {"SELECT x, 1 / 0 FROM t", ""},  // only name errors are raised without rows
      {"SELECT x AS k FROM t ORDER BY k", ""},
      {"SELECT y AS k, COUNT(*) FROM t GROUP BY k", ""},
  });
  run("INSERT INTO t VALUES (1, 2)");
  // The only row has x = 1, so the key condition x = 5 finds nothing, yet the unknown name in the
  // other conjunct is still reported.
  expect_rows({{"SELECT x FROM t WHERE x = 5 AND nope = 1", "column 'nope' not found"}});
  expect_rows({
      {"SELECT nope FROM t", "column 'nope' not found"},
      {"SELECT x FROM t WHERE nope = 1", "column 'nope' not found"},
      {"SELECT x FROM t ORDER BY nope", "column 'nope' not found"},
  });
  // Forms that later work brings: a plain "unsupported: ..." and never an
  // internal error or a crash.
  for (const char* sql : {"SELECT * FROM t JOIN u ON t.x = u.x", "SELECT * FROM t, u",
                          "WITH c AS (SELECT 1) SELECT * FROM c", "SELECT (SELECT 1)",
                          "SELECT * FROM (SELECT x FROM t) AS d",
                          "SELECT x, ROW_NUMBER() OVER (ORDER BY x) FROM t"}) {
    // An error comes back as text too, so the check only looks for the word "internal"; a form
    // that returns rows also passes.
    const std::string got = rows(sql);
    EXPECT_EQ(got.find("internal"), std::string::npos) << sql << " -> " << got;
  }
}

// The operands' types resolve as PostgreSQL resolves them: numbers with
// numbers, NULL and a string literal with anything; TEXT with INTEGER is
// refused, also under INTERSECT and EXCEPT and inside a nested compound.
TEST_F(SqlSelect, SetOperationOperandTypesResolveOrAreRefused) {
  // Row 2 is NULL in every column but id, so its values say nothing about their types.
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, r REAL, d DATE);"
      "INSERT INTO t VALUES (1, 'x', 1.5, DATE '2024-01-02'), (2, NULL, NULL, NULL)");
  // A string literal takes the other side's type: '2' becomes 2, while 'a' fails even if that side
  // has no rows. Chains resolve from the left, so id UNION id is integer before it meets text, and
  // the message names the left type first.
  expect_rows({
      {"SELECT id FROM t UNION SELECT r FROM t WHERE r IS NOT NULL ORDER BY 1", "1, 1.5, 2"},
      {"SELECT NULL UNION ALL SELECT a FROM t WHERE id = 1", "NULL, x"},
      {"SELECT 1 UNION ALL SELECT '2'", "1, 2"},
      {"SELECT NULL UNION SELECT NULL UNION SELECT 1", "NULL, 1"},
      {"SELECT d FROM t UNION ALL SELECT CAST('2024-01-02 03:04:05' AS TIMESTAMP) WHERE false", "2024-01-02, NULL"},
      // The types decide, not the values: a NULL, or no row, on one side.
      {"SELECT a FROM t WHERE id = 2 UNION ALL SELECT id FROM t WHERE id = 1",
       "plan error: UNION types text and integer cannot be matched"},
      {"SELECT a FROM t UNION ALL SELECT id FROM t WHERE id > 5",
       "plan error: UNION types text and integer cannot be matched"},
      {"SELECT 'a' UNION SELECT 1 WHERE false", "plan error: invalid input syntax for type integer: \"a\""},
      {"SELECT 'a' UNION ALL SELECT id FROM t WHERE id = 1",
       "plan error: invalid input syntax for type integer: \"a\""},
      {"SELECT a FROM t WHERE false INTERSECT SELECT d FROM t",
       "plan error: INTERSECT types text and date cannot be matched"},
      {"SELECT a FROM t UNION SELECT id FROM t", "plan error: UNION types text and integer cannot be matched"},
      {"SELECT id FROM t INTERSECT SELECT a FROM t", "plan error: INTERSECT types integer and text cannot be matched"},
      {"SELECT a FROM t EXCEPT SELECT r FROM t", "plan error: EXCEPT types text and real cannot be matched"},
      {"SELECT id FROM t UNION SELECT id FROM t UNION SELECT a FROM t",
       "plan error: UNION types integer and text cannot be matched"},
      {"SELECT d FROM t WHERE id = 1 UNION ALL SELECT id FROM t WHERE id = 1",
       "plan error: UNION types date and integer cannot be matched"},
  });
}

}  // namespace
}  // namespace orvanta::sql::session::test
