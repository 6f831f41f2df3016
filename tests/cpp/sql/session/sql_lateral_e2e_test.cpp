// LATERAL joins and subqueries inside a write transaction, through a
// connection: the per-left-row and key-table forms of LATERAL (ON truth,
// LIMIT/OFFSET, LEFT padding, no left rows, the first-item refusal, derived
// column names under the alias), the two forms agreeing on random rows, and
// correlated subqueries reading the transaction's own uncommitted rows.
#include <random>
#include <string>

#include <fmt/core.h>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

class SqlLateral : public SqlE2e {
 protected:
  void SetUp() override {
    run(std::string(kKeyedPairTables) +
        "CREATE TABLE a2 (id INTEGER PRIMARY KEY, k INTEGER);"
        "CREATE TABLE b2 (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER);"
        "CREATE TABLE e (id INTEGER PRIMARY KEY, k INTEGER);"
        "INSERT INTO a2 VALUES (1, 1), (2, 2), (3, 3);"
        "INSERT INTO b2 VALUES (1, 1, 30), (2, 1, 10), (3, 1, 20), (4, 2, 5);");
  }
};

// Without ON an equality-correlated query takes the key-table form; with ON
// (or any other shape) it runs per left row. Both give these rows.
TEST_F(SqlLateral, JoinsAnswerPerLeftRow) {
  expect_rows({
      {"SELECT a2.id, x.v FROM a2 LEFT JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k ORDER BY v LIMIT 2 OFFSET 1) "
       "x ON true",
       "1|20, 1|30, 2|NULL, 3|NULL"},
      {"SELECT a2.id, x.v FROM a2 LEFT JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k ORDER BY v LIMIT 2 OFFSET 1) x",
       "1|20, 1|30, 2|NULL, 3|NULL"},
      {"SELECT a2.id, x.v FROM a2 LEFT JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k LIMIT 0) x ON true",
       "1|NULL, 2|NULL, 3|NULL"},
      {"SELECT a2.id, x.v FROM a2 LEFT JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k LIMIT 0) x",
       "1|NULL, 2|NULL, 3|NULL"},
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k OFFSET 5) x ON true", ""},
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE a2.k = k OFFSET 5) x", ""},
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k ORDER BY v LIMIT 2) x ON x.v > 10",
       "1|20"},
      // ON truth: 0 and NULL reject a candidate, a TEXT value accepts it.
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k) x ON 0", ""},
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k) x ON NULL", ""},
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k) x ON 'x'",
       "1|30, 1|10, 1|20, 2|5"},
      // Subqueries in ON run once; one reading the joined row is refused.
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k) x "
       "ON x.v IN (SELECT v FROM b2 WHERE v > 15)",
       "1|30, 1|20"},
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k) x "
       "ON x.v = (SELECT max(v) FROM b2 WHERE b2.k = a2.k)",
       "unsupported: a subquery in a JOIN condition that reads a joined row"},
      // A non-equality correlation, an uncorrelated query, a residual WHERE,
      // an aggregate per left row, a star under the alias.
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k < a2.k ORDER BY v LIMIT 1) x ON true",
       "2|10, 3|5"},
      {"SELECT a2.id, x.m FROM a2 CROSS JOIN LATERAL (SELECT max(v) AS m FROM b2) x", "1|30, 2|30, 3|30"},
      {"SELECT a2.id, x.id FROM a2 JOIN LATERAL (SELECT id FROM b2 WHERE b2.k = a2.k AND v > 10) x", "1|1, 1|3"},
      {"SELECT a2.id, x.n FROM a2, LATERAL (SELECT count(*) AS n FROM b2 WHERE b2.k = a2.k) x", "1|3, 2|1, 3|0"},
      {"SELECT * FROM a2 JOIN LATERAL (SELECT * FROM b2 bb WHERE bb.k = a2.k AND bb.v < 20) x", "1|1|2|1|10, 2|2|4|2|5"},
      // Items beside the LATERAL join: a table after it, a WHERE and ORDER BY
      // over the joined rows, a WITH name inside it (per left row).
      {"SELECT a2.id, x.v, e.id FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k LIMIT 1) x "
       "LEFT JOIN e ON e.k = a2.k WHERE x.v > 1 ORDER BY x.v",
       "2|5|NULL, 1|30|NULL"},
      {"WITH u AS (SELECT 1 AS k, 10 AS w) SELECT a2.id, x.w FROM a2 JOIN LATERAL (SELECT w FROM u WHERE u.k = a2.k) x",
       "1|10"},
      // No left rows: no row and no error, the query never runs.
      {"SELECT e.id, x.v FROM e JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = e.k) x ON true", ""},
      {"SELECT e.id, x.v FROM e LEFT JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = e.k) x", ""},
      // LATERAL as the first item: alone it is a derived table.
      {"SELECT * FROM LATERAL (SELECT 1 AS z) s", "1"},
      {"SELECT * FROM LATERAL (SELECT 1 AS z) s CROSS JOIN LATERAL (SELECT s.z + 1 AS y) t",
       "unsupported: LATERAL is not allowed as the first FROM item"},
  });
  EXPECT_EQ(columns("SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k) x"), "a2.id,x.v");
}

// The columns of a LATERAL derived table are reached under its alias as
// those of a plain derived table are: an unaliased `b.id` answers to `x.id`
// (its column is named id), in the key-table form, the per-left-row form and
// the plain form, here with `id` also a column of the left table. Each shape
// is run in the three forms against the answer PostgreSQL gives; the shapes
// the lowering refuses are refused alike.
TEST_F(SqlLateral, DerivedColumnsAnswerUnderTheAliasInEveryForm) {
  struct Shape {
    const char* items;      // the derived query's select list, over b2 b
    const char* alias;      // the derived table's alias, with its column list
    const char* reference;  // the column read from outside
    const char* expected;
  };
  const Shape shapes[] = {
      {"b.id", "x", "x.id", "1|1, 1|2, 1|3, 2|4"},
      {"id", "x", "x.id", "1|1, 1|2, 1|3, 2|4"},
      {"b.v + 1 AS w", "x", "x.w", "1|11, 1|21, 1|31, 2|6"},
      {"*", "x", "x.id", "1|1, 1|2, 1|3, 2|4"},
      {"b.id", "x", "x.nope", "column 'x.nope' not found"},
      // PostgreSQL answers these two; the lowering refuses them.
      {"b.*", "x", "x.id", "unsupported: qualified wildcard (table.*)"},
      {"b.id", "x(c)", "x.c", "unsupported: table column aliases"},
  };
  for (const Shape& s : shapes) {
    const std::string key_table = fmt::format(
        "SELECT a2.id, {} FROM a2, LATERAL (SELECT {} FROM b2 b WHERE b.k = a2.k) {} ORDER BY 1, 2", s.reference,
        s.items, s.alias);
    const std::string per_row = fmt::format(
        "SELECT a2.id, {} FROM a2 JOIN LATERAL (SELECT {} FROM b2 b WHERE b.k = a2.k) {} ON true ORDER BY 1, 2",
        s.reference, s.items, s.alias);
    const std::string plain = fmt::format(
        "SELECT a2.id, {} FROM a2, (SELECT {}, b.k AS kk FROM b2 b) {} WHERE x.kk = a2.k ORDER BY 1, 2", s.reference,
        s.items, s.alias);
    for (const std::string& sql : {key_table, per_row, plain}) EXPECT_EQ(rows(sql), s.expected) << sql;
  }
  // Two derived columns named id: PostgreSQL calls x.id ambiguous.
  EXPECT_EQ(rows("SELECT x.id FROM a2 JOIN LATERAL (SELECT b.id, c.id FROM b2 b, b2 c WHERE b.k = a2.k AND c.id = b.id) "
                 "x ON true"),
            "column 'x.id' is ambiguous");
  EXPECT_EQ(rows("SELECT x.id FROM a2, (SELECT b.id, c.id FROM b2 b, b2 c) x"), "column 'x.id' is ambiguous");
}

// Subqueries under CASE or COALESCE in the ON condition of a LATERAL join,
// or of a join after one, run only for the candidates that reach them.
TEST_F(SqlLateral, LazySubqueriesInJoinConditions) {
  expect_rows({
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k) x "
       "ON CASE WHEN x.v > 10 THEN (SELECT count(*) FROM b2) ELSE 0 END > 1",
       "1|30, 1|20"},
      {"SELECT a2.id, x.v FROM a2 LEFT JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k) x "
       "ON COALESCE(x.v > 25, (SELECT max(v) FROM b2) < 30)",
       "1|30, 2|NULL, 3|NULL"},
      // Never reached: the failing subquery never runs.
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k) x "
       "ON CASE WHEN x.v > 100 THEN (SELECT v FROM b2) = 1 ELSE x.v < 20 END",
       "1|10, 2|5"},
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k) x "
       "ON CASE WHEN x.v > 25 THEN (SELECT v FROM b2) = 1 ELSE true END",
       "scalar subquery returned more than one row"},
      {"SELECT a2.id, x.v, e2.id FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k ORDER BY v DESC LIMIT 1) x "
       "LEFT JOIN b2 e2 ON e2.id = CASE WHEN x.v > 10 THEN (SELECT min(id) FROM b2) END",
       "1|30|1, 2|5|NULL"},
      // A subquery reading the joined row stays refused, lazy or not.
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k) x "
       "ON COALESCE((SELECT max(v) FROM b2 WHERE b2.v < x.v), 0) > 0",
       "unsupported: a subquery in a JOIN condition that reads a joined row"},
  });
}

// A volatile query runs again for every left row: three rows, three values.
TEST_F(SqlLateral, VolatileQueryRunsPerLeftRow) {
  EXPECT_EQ(rows("SELECT count(DISTINCT x.r) FROM a2 CROSS JOIN LATERAL (SELECT random() AS r WHERE a2.k > 0) x"), "3");
  EXPECT_EQ(rows("SELECT count(*) FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k AND random() IS NOT NULL) x"),
            "4");
}

// Random rows with NULL keys: the key-table form (no ON) equals the
// per-left-row form (ON true) for every LIMIT/OFFSET and residual, in the
// read snapshot and in a write transaction holding uncommitted rows.
TEST_F(SqlLateral, KeyTableFormEqualsPerRowForm) {
  run("CREATE TABLE l (id INTEGER PRIMARY KEY, k INTEGER, j INTEGER);"
      "CREATE TABLE r (id INTEGER PRIMARY KEY, k INTEGER, j INTEGER, v INTEGER)");
  std::mt19937 gen(52);
  auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
  auto key = [&] { return pick(6) == 0 ? std::string("NULL") : std::to_string(pick(5)); };
  for (int i = 0; i < 40; ++i) {
    run("INSERT INTO l VALUES (" + std::to_string(i) + ", " + key() + ", " + key() + ")");
    run("INSERT INTO r VALUES (" + std::to_string(i) + ", " + key() + ", " + key() + ", " + std::to_string(pick(9)) +
        ")");
  }
  const char* wheres[] = {"r.k = l.k", "l.k = k AND r.j = l.j", "r.k = l.k AND v > 3", "k = l.j AND v IS NOT NULL"};
  const char* tails[] = {"", " ORDER BY v, id", " ORDER BY v DESC, id LIMIT 2", " ORDER BY id LIMIT 3 OFFSET 1",
                         " ORDER BY id OFFSET 2", " LIMIT 0"};
  const char* kinds[] = {"JOIN", "LEFT JOIN", "CROSS JOIN"};
  auto compare = [&] {
    for (const char* where : wheres) {
      for (const char* tail : tails) {
        for (const char* kind : kinds) {
          const std::string head = std::string("SELECT l.id, x.id, x.v FROM l ") + kind +
                                   " LATERAL (SELECT id, v FROM r WHERE " + where + tail + ") x";
          const std::string keyed = rows(head);
          if (std::string(kind) == "CROSS JOIN") {
            EXPECT_EQ(keyed, rows(head + " WHERE true")) << head;
          } else {
            EXPECT_EQ(keyed, rows(head + " ON true")) << head;
          }
          EXPECT_EQ(keyed.find("unsupported"), std::string::npos) << head;
        }
      }
    }
  };
  compare();
  run("BEGIN");
  run("INSERT INTO r VALUES (100, 1, 1, 1), (101, NULL, 2, 2), (102, 3, NULL, 3)");
  run("DELETE FROM r WHERE id < 5");
  compare();
  run("ROLLBACK");
}

// Correlated subqueries inside a write transaction read its own rows; a WITH
// name in the subquery's FROM is the WITH relation, never a table of that name.
TEST_F(SqlLateral, SubqueriesInsideWriteTransactionSeeItsRows) {
  run("CREATE TABLE c2 (id INTEGER PRIMARY KEY, n INTEGER); CREATE TABLE u (k INTEGER PRIMARY KEY, b INTEGER);"
      "INSERT INTO u VALUES (1, 1), (2, 2)");
  run("BEGIN");
  run("INSERT INTO b VALUES (15, 4)");
  expect_rows({
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.k)", "1, 2, 4"},
      {"SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.k = a.k)", "3"},
      {"SELECT id FROM a WHERE EXISTS (SELECT * FROM b WHERE b.k = a.k)", "1, 2, 4"},
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.k ORDER BY id LIMIT 1)", "1, 2, 4"},
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.k AND random() IS NOT NULL)", "1, 2, 4"},
      {"SELECT id FROM a WHERE a.id > 1 AND EXISTS (SELECT 1 FROM b WHERE b.k = a.k)", "2, 4"},
      {"SELECT id, CASE WHEN id > 1 THEN (SELECT count(*) FROM b WHERE b.k = a.k) END FROM a",
       "1|NULL, 2|1, 3|0, 4|1"},
      {"WITH u AS (SELECT 1 AS k, 10 AS b) SELECT id FROM a WHERE EXISTS (SELECT 1 FROM u WHERE u.k = a.k)", "1"},
      {"SELECT a.id, x.id FROM a JOIN LATERAL (SELECT id FROM b WHERE b.k = a.k) x", "1|10, 1|11, 2|12, 4|15"},
  });
  EXPECT_EQ(exec("INSERT INTO c2 SELECT id, (SELECT count(*) FROM b WHERE b.k = a.k) FROM a "
                 "WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.k)"),
            "3 rows");
  EXPECT_EQ(rows("SELECT * FROM c2"), "1|2, 2|1, 4|1");
  run("ROLLBACK");
  EXPECT_EQ(rows("SELECT a.id, x.id FROM a JOIN LATERAL (SELECT id FROM b WHERE b.k = a.k) x"), "1|10, 1|11, 2|12");
}

TEST_F(SqlLateral, TrippedTokenCancelsTheJoin) {
  auto token = std::make_shared<CancelToken>();
  db_->set_cancel_token(token);
  token->trip();
  expect_rows({
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k = a2.k) x",
       "storage error: the operation was cancelled"},
      {"SELECT a2.id, x.v FROM a2 JOIN LATERAL (SELECT v FROM b2 WHERE b2.k < a2.k) x ON true",
       "storage error: the operation was cancelled"},
  });
}

// A LATERAL item feeding an aggregate or a top-k streams its joined rows
// into the WHERE and the fold: the answers are those of the same pairs
// written as a cross join, LEFT padding and errors included, and EXPLAIN
// describes the statement.
TEST_F(SqlLateral, StreamedIntoAggregatesAsTheCrossJoinAnswers) {
  run("CREATE TABLE tk (unique1 INTEGER PRIMARY KEY, two INTEGER, twenty INTEGER);"
      "INSERT INTO tk WITH RECURSIVE s(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM s WHERE x < 59) "
      "SELECT x, x % 2, x % 20 FROM s");
  const char* pairs[][2] = {
      {"SELECT COUNT(*), AVG(t1.twenty) FROM tk t1 LEFT JOIN LATERAL (SELECT t1.two + 1 AS c1, t2.unique1 AS c2 "
       "FROM tk t2) s ON TRUE WHERE s.c1 = s.c2 AND t1.unique1 < 30",
       "SELECT COUNT(*), AVG(t1.twenty) FROM tk t1, tk t2 WHERE t1.two + 1 = t2.unique1 AND t1.unique1 < 30"},
      {"SELECT t1.two, COUNT(*), SUM(s.c2) FROM tk t1 JOIN LATERAL (SELECT t2.unique1 AS c2 FROM tk t2 "
       "WHERE t2.unique1 < t1.twenty) s ON s.c2 % 3 = 0 GROUP BY t1.two ORDER BY t1.two",
       "SELECT t1.two, COUNT(*), SUM(t2.unique1) FROM tk t1, tk t2 WHERE t2.unique1 < t1.twenty "
       "AND t2.unique1 % 3 = 0 GROUP BY t1.two ORDER BY t1.two"},
      {"SELECT t1.unique1, s.c2 FROM tk t1, LATERAL (SELECT t2.unique1 AS c2 FROM tk t2 "
       "WHERE t2.twenty = t1.twenty AND t2.unique1 <> t1.unique1) s ORDER BY s.c2 - t1.unique1 DESC, t1.unique1 "
       "LIMIT 5",
       "SELECT t1.unique1, t2.unique1 FROM tk t1, tk t2 WHERE t2.twenty = t1.twenty AND t2.unique1 <> t1.unique1 "
       "ORDER BY t2.unique1 - t1.unique1 DESC, t1.unique1 LIMIT 5"},
  };
  for (const auto& [lateral, cross] : pairs) {
    const std::string expected = rows(cross);
    EXPECT_EQ(rows(lateral), expected) << lateral;
    EXPECT_NE(expected.find('|'), std::string::npos) << cross;
  }
  expect_rows({
      // Left rows without partners are padded and counted.
      {"SELECT COUNT(*), COUNT(s.c) FROM tk t1 LEFT JOIN LATERAL (SELECT t2.unique1 AS c FROM tk t2 "
       "WHERE t2.unique1 = t1.unique1 + 58) s ON TRUE",
       "60|2"},
      // A WHERE error is reported before a grouping error met on an earlier row.
      {"SELECT SUM(CAST(s.c AS TEXT)) FROM tk t1, LATERAL (SELECT t1.unique1 AS c) s WHERE 1 / (t1.unique1 - 5) <> 7",
       "division by zero"},
  });
  EXPECT_EQ(rows("EXPLAIN SELECT COUNT(*), AVG(t1.twenty) FROM tk t1 LEFT JOIN LATERAL (SELECT t1.two + 1 AS c1, "
                 "t2.unique1 AS c2 FROM tk t2) s ON TRUE WHERE s.c1 = s.c2 AND t1.unique1 < 30"),
            "SCAN TABLE tk AS t1 rows=60, SCAN LATERAL SUBQUERY s, LEFT JOIN");
  EXPECT_EQ(rows("EXPLAIN SELECT * FROM (SELECT 1 AS a) AS d JOIN tk ON tk.unique1 = d.a"),
            "SCAN SUBQUERY d, SCAN TABLE tk rows=60, NESTED LOOP");
}

}  // namespace
}  // namespace orvanta::sql::session::test
