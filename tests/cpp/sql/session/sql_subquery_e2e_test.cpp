// Subqueries through a connection: scalar, EXISTS, IN and ANY/ALL forms,
// correlated or not, in the select list, WHERE, ON, GROUP BY/HAVING, ORDER BY
// and CASE; their errors; the column names; INSERT ... SELECT and VALUES; and
// the prepared cache's keys.
#include <random>
#include <string>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

class SqlSubquery : public SqlE2e {
 protected:
  void SetUp() override {
    run(std::string(kKeyedPairTables) + std::string(kGroupedPairTables));
  }
};

TEST_F(SqlSubquery, FormsAnswerPerOuterRow) {
  expect_rows({
      {"SELECT id, (SELECT count(*) FROM b WHERE b.k = a.k) FROM a", "1|2, 2|1, 3|0, 4|0"},
      {"SELECT id FROM p WHERE x IN (SELECT v FROM q WHERE q.g = p.g) ORDER BY id", "1"},
      {"SELECT id FROM p WHERE x NOT IN (SELECT v FROM q WHERE q.g = p.g) ORDER BY id", "4, 5, 6"},
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.k)", "1, 2"},
      {"SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.k = a.k)", "3, 4"},
      {"SELECT id FROM a WHERE k = ANY (SELECT k FROM b)", "1, 2"},
      {"SELECT id FROM a WHERE k > ALL (SELECT k FROM b WHERE k < 3)", "4"},
      // A bare name inside the subquery is its own column first.
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE k = a.k AND id > 10)", "1, 2"},
      // Nested: the innermost level reads the outermost row.
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE EXISTS (SELECT 1 FROM q WHERE q.g = a.k AND b.k = 1))",
       "1, 2"},
      // The subquery-free conjunct filters before any subquery runs.
      {"SELECT id FROM a WHERE id > 1 AND (SELECT count(*) FROM b WHERE b.k = a.k) = 1", "2"},
      // Over a WITH relation, a derived table and a join.
      {"WITH w AS (SELECT * FROM b) SELECT id, (SELECT count(*) FROM w WHERE w.k = a.k) FROM a",
       "1|2, 2|1, 3|0, 4|0"},
      {"SELECT s.id FROM (SELECT * FROM a) s WHERE EXISTS (SELECT 1 FROM b WHERE b.k = s.k)", "1, 2"},
      {"SELECT a.id, b.id, (SELECT count(*) FROM a x WHERE x.k = b.k) FROM a JOIN b ON a.k = b.k",
       "1|10|1, 1|11|1, 2|12|1"},
      // LIMIT and OFFSET subqueries run once.
      {"SELECT id FROM a ORDER BY id LIMIT (SELECT 2) OFFSET (SELECT count(*) FROM b WHERE k = 5)", "2, 3"},
  });
}

TEST_F(SqlSubquery, ValuesErrorsAndNames) {
  expect_rows({
      {"SELECT (SELECT 1 WHERE false)", "NULL"},
      {"SELECT (SELECT 1, 2)", "subquery must return exactly one column"},
      {"SELECT id FROM a WHERE k IN (SELECT id, k FROM b)", "subquery must return exactly one column"},
      {"SELECT (SELECT b.id FROM b WHERE b.k = a.k) FROM a", "scalar subquery returned more than one row"},
      {"SELECT (SELECT 1), (SELECT count(*) FROM b) WHERE (SELECT 1) = 1", "1|5"},
      {"SELECT (SELECT 1) WHERE (SELECT 0) = 1", ""},
      {"SELECT a.id FROM a JOIN b ON true WHERE EXISTS (SELECT 1 WHERE k = 1)", "column 'k' is ambiguous"},
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.zz = a.k)", "column 'b.zz' not found"},
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.zz)", "column 'a.zz' not found"},
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM nowhere WHERE nowhere.k = a.k)", "table 'nowhere' not found"},
  });
  // An item with a subquery is named by its text as written, correlated or not.
  EXPECT_EQ(columns("SELECT id, (SELECT count(*) FROM b WHERE b.k = a.k) FROM a"), "id,?");
  EXPECT_EQ(columns("SELECT id, (SELECT 1) AS one, k + (SELECT 1) FROM a"), "id,one,k + ?");
  EXPECT_EQ(columns("SELECT id, k + (SELECT count(*) FROM b WHERE b.k = a.k) FROM a"), "id,k + ?");
}

TEST_F(SqlSubquery, JoinConditions) {
  expect_rows({
      {"SELECT count(*) FROM a JOIN b ON b.k = (SELECT min(k) FROM a)", "8"},
      {"SELECT a.id FROM a JOIN b ON b.k = (SELECT max(k) FROM a x WHERE x.id = a.id)",
       "unsupported: a subquery in a JOIN condition that reads a joined row"},
      {"SELECT a.id FROM a JOIN b ON EXISTS (SELECT 1 FROM q WHERE q.g = b.k)",
       "unsupported: a subquery in a JOIN condition that reads a joined row"},
      {"SELECT a.id, b.id FROM a JOIN b ON CASE WHEN b.k > 0 THEN (SELECT count(*) FROM a) ELSE 0 END > 1 "
       "AND a.id = 1",
       "1|10, 1|11, 1|12, 1|14"},
      {"SELECT a.id, b.id FROM a LEFT JOIN b ON b.k = a.k AND b.id IN (SELECT max(id) FROM b GROUP BY k)",
       "1|11, 2|12, 3|NULL, 4|NULL"},
  });
}

TEST_F(SqlSubquery, GroupingOrderingAndLaziness) {
  run("CREATE TABLE tn (id INTEGER PRIMARY KEY, t TEXT COLLATE NOCASE); INSERT INTO tn VALUES (1, 'X')");
  expect_rows({
      {"SELECT k, sum(id) FROM b GROUP BY k HAVING sum(id) IN (SELECT 21) ORDER BY k", "1|21"},
      {"SELECT k, sum(id) FROM b GROUP BY k HAVING sum(id) NOT IN (SELECT 21) ORDER BY k", "NULL|13, 2|12, 5|14"},
      // Correlated on the group key: the aggregate compares with an ARRAY slot.
      {"SELECT k FROM b GROUP BY k HAVING count(*) IN (SELECT count(*) FROM a WHERE a.k = b.k) ORDER BY k", "2"},
      {"SELECT k, (SELECT count(*) FROM a WHERE a.k = b.k) FROM b GROUP BY k ORDER BY k",
       "NULL|0, 1|1, 2|1, 5|0"},
      // The ARRAY slot compares under the subquery column's collation.
      {"SELECT k FROM b GROUP BY k HAVING max('x') IN (SELECT t FROM tn WHERE tn.id <> b.k) ORDER BY k", "2, 5"},
      {"SELECT CASE WHEN k > 1 THEN (SELECT count(*) FROM b WHERE b.k = a.k) ELSE -1 END FROM a", "-1, 1, -1, 0"},
      {"SELECT id FROM a ORDER BY (SELECT count(*) FROM b WHERE b.k = a.k) DESC, id", "1, 2, 3, 4"},
      // Branches not taken never run their subquery.
      {"SELECT CASE WHEN k IS NULL THEN (SELECT id FROM b) ELSE k END FROM a WHERE id <> 3", "1, 2, 4"},
      {"SELECT COALESCE(k, (SELECT id FROM b WHERE b.k = 5)) FROM a", "1, 2, 14, 4"},
  });
}

TEST_F(SqlSubquery, InsertSourcesWithSubqueries) {
  run("CREATE TABLE cnt (id INTEGER PRIMARY KEY, n INTEGER)");
  EXPECT_EQ(exec("INSERT INTO cnt SELECT id, (SELECT count(*) FROM b WHERE b.k = a.k) FROM a"), "4 rows");
  EXPECT_EQ(exec("INSERT INTO cnt VALUES ((SELECT max(id) FROM cnt) + 1, (SELECT count(*) FROM b))"), "1 rows");
  // Each VALUES row sees the rows written before it.
  EXPECT_EQ(exec("INSERT INTO cnt VALUES ((SELECT max(id) FROM cnt) + 1, 0), ((SELECT max(id) FROM cnt) + 1, 0)"),
            "2 rows");
  EXPECT_EQ(exec("INSERT INTO cnt VALUES ((SELECT id FROM b), 1)"), "scalar subquery returned more than one row");
  EXPECT_EQ(exec("INSERT INTO cnt VALUES (CASE WHEN false THEN (SELECT 1, 2) ELSE 9 END, 1)"), "1 rows");
  EXPECT_EQ(rows("SELECT * FROM cnt ORDER BY id"), "1|2, 2|1, 3|0, 4|0, 5|5, 6|0, 7|0, 9|1");
}

TEST_F(SqlSubquery, PreparedKeysKeepTypesApart) {
  expect_rows({
      // 1 and 1.0 are equal values but different keys.
      {"SELECT v, (SELECT v / 2) FROM (SELECT 1 AS v UNION ALL SELECT 1.0) s", "1|0, 1.0|0.5"},
      {"SELECT v, (SELECT CAST(v AS TEXT)) FROM (SELECT 0.0 AS v UNION ALL SELECT -0.0) s", "0.0|0.0, -0.0|-0.0"},
      {"SELECT v, (SELECT v || '!') FROM (SELECT 'a' AS v UNION ALL SELECT 'A') s", "a|a!, A|A!"},
  });
}

TEST_F(SqlSubquery, VolatileSubqueriesRunPerRowAndKeepTheirRowsValue) {
  std::string values = "INSERT INTO p VALUES (7, 9, 0)";
  for (int i = 8; i < 200; ++i) values += ", (" + std::to_string(i) + ", 9, 0)";
  run(values);
  // Every row of g = 9 reads the same key, yet RANDOM() makes each run anew.
  EXPECT_EQ(rows("SELECT count(DISTINCT r) > 150 FROM (SELECT (SELECT random() + p.g * 0) AS r FROM p WHERE g = 9) s"),
            "TRUE");
  // A row's value is drawn once, however often the slot is read.
  EXPECT_EQ(rows("SELECT count(*) FROM (SELECT r FROM (SELECT id, (SELECT random() + p.g * 0) AS r FROM p) s "
                 "ORDER BY r) t"),
            "199");
}

TEST_F(SqlSubquery, PreparedStatementsBindCopies) {
  // The same text twice, over changed data: the cached tree was never bound.
  const std::string sql = "SELECT id, (SELECT count(*) FROM b WHERE b.k = a.k) FROM a WHERE id <= 2";
  EXPECT_EQ(rows(sql), "1|2, 2|1");
  run("INSERT INTO b VALUES (15, 2), (16, 2)");
  EXPECT_EQ(rows(sql), "1|2, 2|3");
  const std::vector<Value> param{Value::integer(2)};
  EXPECT_EQ(rows("SELECT id FROM a WHERE (SELECT count(*) FROM b WHERE b.k = a.k) > $1", param), "2");
  const std::vector<Value> other{Value::integer(1)};
  EXPECT_EQ(rows("SELECT id FROM a WHERE (SELECT count(*) FROM b WHERE b.k = a.k) > $1", other), "1, 2");
}

TEST_F(SqlSubquery, RewrittenAndPerRowRoadsAgreeOnRandomData) {
  // The same subquery run once up front, and, inside a CASE (lazy), as a slot
  // answered row by row: equal rows on random tables with NULLs.
  std::mt19937 rng(45);
  auto cell = [&rng] { return rng() % 5 == 0 ? std::string("NULL") : std::to_string(rng() % 6); };
  std::string fill = "CREATE TABLE r1 (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER);"
                     "CREATE TABLE r2 (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER);";
  for (const char* t : {"r1", "r2"}) {
    fill += std::string("INSERT INTO ") + t + " VALUES ";
    for (int i = 1; i <= 40; ++i) fill += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + cell() + ", " + cell() + ")";
    fill += ";";
  }
  run(fill);
  const char* predicates[] = {
      "r1.x IN (SELECT y FROM r2 WHERE r2.x > 2)",
      "r1.x NOT IN (SELECT y FROM r2 WHERE r2.id < 20)",
      "EXISTS (SELECT 1 FROM r2 WHERE r2.y = 3)",
      "r1.y > ANY (SELECT x FROM r2 WHERE r2.y = 1)",
      "r1.y <= ALL (SELECT x FROM r2 WHERE r2.id > 30)",
      "r1.x = (SELECT max(y) FROM r2)",
  };
  for (const char* p : predicates) {
    const std::string once = rows(std::string("SELECT id FROM r1 WHERE ") + p);
    const std::string per_row = rows(std::string("SELECT id FROM r1 WHERE CASE WHEN id > 0 THEN ") + p + " END");
    EXPECT_EQ(once, per_row) << p;
    EXPECT_EQ(rows(std::string("SELECT id, ") + p + " FROM r1"),
              rows(std::string("SELECT id, COALESCE(") + p + ", NULL) FROM r1"))
        << p;
  }
}

TEST_F(SqlSubquery, TrippedTokenCancelsCorrelatedStatements) {
  auto token = std::make_shared<CancelToken>();
  db_->set_cancel_token(token);
  token->trip();
  expect_rows({
      {"SELECT id, (SELECT count(*) FROM b WHERE b.k = a.k) FROM a", "storage error: the operation was cancelled"},
      {"SELECT (SELECT 1)", "storage error: the operation was cancelled"},
  });
}

// An aggregate inside a subquery whose arguments read only columns of
// enclosing queries is refused before any row is read (the outer table may
// be empty); one that reads any column of its own subquery stays the
// subquery's.
TEST_F(SqlSubquery, AnAggregateOfOuterColumnsOnlyIsRefused) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER); INSERT INTO t VALUES (1, 1), (2, 1), (3, 2);"
      "CREATE TABLE u (uid INTEGER PRIMARY KEY, k INTEGER); INSERT INTO u VALUES (10, 1), (11, 3);"
      "CREATE TABLE e (id INTEGER PRIMARY KEY, g INTEGER)");
  const char* refused = "unsupported: aggregate of outer columns in a subquery";
  expect_rows({
      {"SELECT g, (SELECT SUM(t.id)) FROM t GROUP BY g ORDER BY g", refused},
      {"SELECT g FROM t GROUP BY g HAVING (SELECT SUM(t.id)) > 2", refused},
      {"SELECT id FROM t WHERE id IN (SELECT SUM(t.id))", refused},
      {"SELECT id FROM t WHERE id IN (SELECT SUM(id) FROM u)", refused},
      {"SELECT id, (SELECT MAX(g) + COUNT(*) FROM u) FROM t", refused},
      {"SELECT id, (SELECT AVG(t.id) FILTER (WHERE t.g > 0) FROM u) FROM t", refused},
      {"SELECT (SELECT SUM(e.id)) FROM e", refused},
      {"SELECT g FROM e GROUP BY g HAVING (SELECT MIN(e.g) FROM u) > 0", refused},
      {"SELECT uid, (SELECT x FROM (SELECT 1 AS x) AS d WHERE x IN (SELECT SUM(u.k) FROM t AS w)) FROM u", refused},
      // Reading a column of its own SELECT keeps the aggregate the subquery's.
      {"SELECT id, (SELECT SUM(u.k + t.id) FROM u) FROM t ORDER BY id", "1|6, 2|8, 3|10"},
      {"SELECT id, (SELECT COUNT(*) FROM u WHERE u.k = t.id) FROM t ORDER BY id", "1|1, 2|0, 3|1"},
      {"SELECT id, (SELECT SUM(x.id) FROM t AS x WHERE x.g = t.g) FROM t ORDER BY id", "1|3, 2|3, 3|3"},
      {"SELECT id, (SELECT SUM(t.id) FILTER (WHERE k > 1) FROM u) FROM t ORDER BY id", "1|1, 2|2, 3|3"},
      {"SELECT id FROM t WHERE id IN (SELECT MAX(k) FROM u) ORDER BY id", "3"},
      {"SELECT (SELECT SUM(1) FROM u) FROM t WHERE id = 1", "2"},
  });
}

}  // namespace
}  // namespace orvanta::sql::session::test
