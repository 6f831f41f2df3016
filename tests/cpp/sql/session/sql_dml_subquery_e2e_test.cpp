// Subqueries in the WHERE and SET of UPDATE and DELETE, as SQL text through
// a connection: subqueries that read no target column run once before any
// row changes; the rest are evaluated per target row, against the table as
// it stood before the statement.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

class SqlDmlSubquery : public SqlE2e {
 protected:
  void SetUp() override {
    run("CREATE TABLE t8 (id INTEGER PRIMARY KEY, x INTEGER, a INTEGER);"
        "INSERT INTO t8 VALUES (1, 1, 0), (2, 2, 0), (3, NULL, 0);"
        "CREATE TABLE o8 (k INTEGER PRIMARY KEY, x INTEGER);"
        "INSERT INTO o8 VALUES (1, 1), (2, NULL), (3, 5)");
  }

  // Each statement's rows, in a transaction rolled back after it.
  void expect_each_rolled_back(const std::vector<SqlCase>& cases) {
    for (const SqlCase& c : cases) {
      run("BEGIN");
      EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
      run("ROLLBACK");
    }
  }

  // Deletes from u by each WHERE alone (the key-only road) and inside
  // COALESCE (the per-row method): the rows left, read through `columns`,
  // and the counts agree. Every statement is rolled back.
  void expect_key_road_as_row_road(const std::string& columns, const std::vector<std::string>& wheres) {
    for (const std::string& where : wheres) {
      SCOPED_TRACE(where);
      run("BEGIN");
      const std::string returned = rows("DELETE FROM u WHERE COALESCE(" + where + ", FALSE) RETURNING 1");
      const std::string row_road = rows("SELECT " + columns + " FROM u -- row road");
      run("ROLLBACK");
      run("BEGIN");
      const std::string count = exec("DELETE FROM u WHERE " + where);
      EXPECT_EQ(rows("SELECT " + columns + " FROM u -- key road"), row_road);
      run("ROLLBACK");
      const std::size_t removed = returned.empty() ? 0 : std::count(returned.begin(), returned.end(), ',') + 1;
      EXPECT_EQ(count, std::to_string(removed) + " rows") << returned;
    }
  }
};

struct DmlCase {
  const char* setup;      // run first, or empty
  const char* statement;  // its RETURNING rows or its error
  const char* table;      // SELECT id, x, a FROM t8 afterwards
};

// Each case on fresh tables: the statement's answer and what it left in t8.
TEST_F(SqlDmlSubquery, StatementsOverFreshTables) {
  const std::vector<DmlCase> cases = {
      {"", "UPDATE t8 SET a = (SELECT max(x) FROM o8) RETURNING id, a", "1|1|5, 2|2|5, 3|NULL|5"},
      {"", "UPDATE t8 SET a = (SELECT count(*) FROM o8 WHERE o8.x = t8.x) RETURNING id, a",
       "1|1|1, 2|2|0, 3|NULL|0"},
      {"", "DELETE FROM t8 WHERE NOT EXISTS (SELECT 1 FROM o8 WHERE o8.x = t8.x) AND id > 1 RETURNING id",
       "1|1|0"},
      {"", "DELETE FROM t8 WHERE x IN (SELECT x FROM o8) RETURNING id", "2|2|0, 3|NULL|0"},
      {"", "UPDATE t8 SET a = 9 WHERE COALESCE((SELECT max(x) FROM o8 WHERE o8.x = t8.x), 0) > 0 RETURNING id",
       "1|1|9, 2|2|0, 3|NULL|0"},
      {"",
       "DELETE FROM t8 WHERE EXISTS (SELECT 1 FROM o8 WHERE o8.x = t8.x) AND "
       "EXISTS (SELECT 1 FROM o8 WHERE o8.x = t8.id) RETURNING id",
       "2|2|0, 3|NULL|0"},
      // Every row sees the maximum from before the statement.
      {"UPDATE t8 SET a = id", "UPDATE t8 SET a = COALESCE((SELECT max(a) FROM t8), 0) + 1 RETURNING id, a",
       "1|1|4, 2|2|4, 3|NULL|4"},
      // Values run once, then the ordinary roads (key lookups included).
      {"", "UPDATE t8 SET a = 7 WHERE id IN (SELECT k FROM o8 WHERE x IS NOT NULL)", "1|1|7, 2|2|0, 3|NULL|7"},
      {"", "UPDATE t8 SET a = a + (SELECT count(*) FROM o8) WHERE id = (SELECT min(k) FROM o8)",
       "1|1|3, 2|2|0, 3|NULL|0"},
      {"", "DELETE FROM t8 WHERE id NOT IN (SELECT k FROM o8 WHERE k > 1) AND EXISTS (SELECT 1 FROM o8)",
       "2|2|0, 3|NULL|0"},
      // An uncorrelated subquery inside COALESCE, evaluated per row.
      {"", "UPDATE t8 SET a = 1 WHERE COALESCE((SELECT min(x) FROM o8), 0) = t8.x RETURNING id",
       "1|1|1, 2|2|0, 3|NULL|0"},
      // A bare name the subquery's own table lacks reads the target row.
      {"", "UPDATE t8 SET a = (SELECT count(*) FROM o8 WHERE o8.x >= id) WHERE id < 3 RETURNING id, a",
       "1|1|2, 2|2|1, 3|NULL|0"},
      // A per-row WHERE: TEXT keeps the row, NULL drops it.
      {"", "DELETE FROM t8 WHERE (SELECT CASE WHEN t8.id = 1 THEN 'yes' END) RETURNING id", "2|2|0, 3|NULL|0"},
      // SET and WHERE both per row, IN correlated with the target.
      {"",
       "UPDATE t8 SET a = (SELECT max(o8.x) FROM o8 WHERE o8.x <> t8.id) "
       "WHERE t8.x IN (SELECT o8.x FROM o8 WHERE o8.x <= t8.id) RETURNING id, a",
       "1|1|5, 2|2|0, 3|NULL|0"},
  };
  for (const DmlCase& c : cases) {
    run("DROP TABLE t8; CREATE TABLE t8 (id INTEGER PRIMARY KEY, x INTEGER, a INTEGER);"
        "INSERT INTO t8 VALUES (1, 1, 0), (2, 2, 0), (3, NULL, 0)");
    if (*c.setup) run(c.setup);
    const std::string answer = rows(c.statement);
    const std::string after = rows("SELECT id, x, a FROM t8");
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(after, c.table) << "answer: " << answer;
  }
}

// EXISTS conjuncts keyed by equalities, with the other predicates of the
// subquery and of the WHERE around them; answers as the per-row evaluation
// gives them.
TEST_F(SqlDmlSubquery, ExistsByKeys) {
  run("CREATE TABLE s (k INTEGER PRIMARY KEY, v REAL, w TEXT, tag TEXT COLLATE NOCASE);"
      "INSERT INTO s VALUES (1, 1.0, 'a', 'A'), (2, 2.5, 'b', 'b'), (3, NULL, 'c', NULL);"
      "CREATE TABLE u (id INTEGER PRIMARY KEY, v INTEGER, w TEXT, tag TEXT COLLATE NOCASE);"
      "INSERT INTO u VALUES (1, 1, 'a', 'a'), (2, 2, 'b', 'B'), (3, NULL, 'z', 'a'), (4, 3, 'c', NULL)");
  const std::vector<SqlCase> cases = {
      // INTEGER 1 equals REAL 1.0; NULL keys never match.
      {"DELETE FROM u WHERE EXISTS (SELECT 1 FROM s WHERE s.v = u.v) RETURNING id", "1"},
      {"DELETE FROM u WHERE NOT EXISTS (SELECT 1 FROM s WHERE u.v = s.v) RETURNING id", "2, 3, 4"},
      // Two keys, an inner-only predicate, a residual of the WHERE.
      {"DELETE FROM u WHERE EXISTS (SELECT 1 FROM s WHERE s.k = u.id AND s.w = u.w AND s.k < 3) AND u.id > 1 "
       "RETURNING id",
       "2"},
      // Columns compared under NOCASE on both sides.
      {"DELETE FROM u WHERE EXISTS (SELECT 1 FROM s WHERE s.tag = u.tag) RETURNING id", "1, 2, 3"},
      // A predicate that is not an equality key leaves it to the per-row method.
      {"DELETE FROM u WHERE EXISTS (SELECT 1 FROM s WHERE s.k = u.id AND s.v > u.v) RETURNING id", "2"},
      // The target table itself under another name.
      {"DELETE FROM u WHERE EXISTS (SELECT 1 FROM u AS o WHERE o.v = u.id + 0 AND o.id = u.v) RETURNING id", "1, 2"},
      {"DELETE FROM u WHERE EXISTS (SELECT 1 FROM u AS o WHERE o.id = u.v) RETURNING id", "1, 2, 4"},
  };
  expect_each_rolled_back(cases);
}

// A DELETE without RETURNING on a table with no index, trigger or child
// table removes the rows its key tables select by key alone; each answer
// (count and rows left) equals the per-row method's, which the same WHERE
// inside COALESCE takes.
TEST_F(SqlDmlSubquery, KeyOnlyDeleteLeavesWhatTheRowRoadLeaves) {
  run("CREATE TABLE s (k INTEGER PRIMARY KEY, v REAL, w TEXT, tag TEXT COLLATE NOCASE);"
      "INSERT INTO s VALUES (1, 1.0, 'a', 'A'), (2, 2.5, 'b', 'b'), (3, NULL, 'c', NULL), (4, 4, 'x', 'x');"
      "CREATE TABLE u (id INTEGER PRIMARY KEY, v INTEGER, w TEXT, tag TEXT COLLATE NOCASE, r REAL);"
      "INSERT INTO u VALUES (1, 1, 'a', 'a', 1.0), (2, 2, 'b', 'B', 2.5), (3, NULL, 'z', 'a', NULL),"
      " (4, 3, 'c', NULL, 3.0), (5, 4, 'x', 'X', 4.0), (6, 4, 'y', 'x', 0.5)");
  const std::vector<std::string> wheres = {
      // One INTEGER key over an inner table of INTEGERs and NULLs.
      "EXISTS (SELECT 1 FROM s WHERE s.k = u.v)",
      "NOT EXISTS (SELECT 1 FROM s WHERE s.k = u.v)",
      // REAL outer keys against INTEGER inner ones: 1.0 equals 1.
      "EXISTS (SELECT 1 FROM s WHERE s.k = u.r)",
      "NOT EXISTS (SELECT 1 FROM s WHERE u.r = s.k)",
      // A REAL inner key beside INTEGER outer ones; NOCASE text keys.
      "EXISTS (SELECT 1 FROM s WHERE s.v = u.v)",
      "EXISTS (SELECT 1 FROM s WHERE s.tag = u.tag)",
      // Two keys and an inner-only predicate; two key tables.
      "EXISTS (SELECT 1 FROM s WHERE s.k = u.id AND s.w = u.w AND s.k < 5)",
      "EXISTS (SELECT 1 FROM s WHERE s.k = u.v) AND NOT EXISTS (SELECT 1 FROM s WHERE s.w = u.w)",
      "v IN (SELECT k FROM s WHERE k > 1)",
      // The target table itself: every row is read before the first goes.
      "EXISTS (SELECT 1 FROM u AS o WHERE o.id = u.v)",
      "EXISTS (SELECT 1 FROM s WHERE s.k = u.v + 100)",
  };
  expect_key_road_as_row_road("id, v, w, tag, r", wheres);
  EXPECT_EQ(rows("SELECT count(*) FROM u"), "6");
}

// The key-only road reads just the probed columns of each stored entry:
// keys inside a composite primary key, columns added after some rows were
// stored (with and without a DEFAULT), NULL keys, VIRTUAL columns, rows whose
// value spills into overflow pages, and inner keys stored out of order.
TEST_F(SqlDmlSubquery, KeyOnlyDeleteReadsStoredCellsAsTheRowRoad) {
  // Text this long leaves its row value in overflow pages.
  const auto big = [](char c, std::size_t n) { return "'" + std::string(n, c) + "'"; };
  run("CREATE TABLE s (k INTEGER PRIMARY KEY, v INTEGER, big TEXT);"
      "INSERT INTO s VALUES (1, 40, 'a'), (2, 30, " + big('s', 20000) + "), (3, NULL, NULL), (5, 10, 'c'),"
      " (6, 7, 'd');"
      "CREATE TABLE u (a INTEGER, b INTEGER, big TEXT, v INTEGER, PRIMARY KEY (a, b));"
      "INSERT INTO u VALUES (1, 1, 'p', 1), (1, 2, " + big('u', 20000) + ", 2), (2, 3, NULL, NULL),"
      " (3, 5, " + big('q', 30000) + ", 10), (4, 6, 'r', 30);"
      "ALTER TABLE u ADD COLUMN d INTEGER DEFAULT 5;"
      "ALTER TABLE u ADD COLUMN n INTEGER;"
      "ALTER TABLE u ADD COLUMN g INTEGER GENERATED ALWAYS AS (v + 1) VIRTUAL;"
      "INSERT INTO u (a, b, big, v, d, n) VALUES (5, 7, " + big('w', 25000) + ", 40, 1, 3), (6, 8, 'z', NULL, NULL, NULL),"
      " (7, 2, 'y', 7, 6, 30);"
      "ALTER TABLE s ADD COLUMN m INTEGER DEFAULT 6;"
      "ALTER TABLE s ADD COLUMN h INTEGER GENERATED ALWAYS AS (k * 2) VIRTUAL;"
      "INSERT INTO s (k, v, big, m) VALUES (9, 2, " + big('t', 20000) + ", 3), (10, NULL, 'e', NULL)");
  const std::vector<std::string> wheres = {
      // Keys inside the composite primary key.
      "EXISTS (SELECT 1 FROM s WHERE s.k = u.b)",
      "NOT EXISTS (SELECT 1 FROM s WHERE s.k = u.a)",
      // A stored key behind an overflowing cell; NULL outer keys; inner keys
      // stored out of order, one behind an overflowing cell.
      "EXISTS (SELECT 1 FROM s WHERE s.v = u.v)",
      "NOT EXISTS (SELECT 1 FROM s WHERE s.v = u.v)",
      // Added columns: older rows read the DEFAULT, or NULL without one.
      "EXISTS (SELECT 1 FROM s WHERE s.k = u.d)",
      "NOT EXISTS (SELECT 1 FROM s WHERE s.k = u.n)",
      "EXISTS (SELECT 1 FROM s WHERE s.m = u.d)",
      "NOT EXISTS (SELECT 1 FROM s WHERE s.m = u.b)",
      // A VIRTUAL key, outer or inner, takes the whole row.
      "EXISTS (SELECT 1 FROM s WHERE s.k = u.g)",
      "EXISTS (SELECT 1 FROM s WHERE s.h = u.b)",
      // Two key tables over different columns.
      "EXISTS (SELECT 1 FROM s WHERE s.k = u.b) AND NOT EXISTS (SELECT 1 FROM s WHERE s.v = u.n)",
  };
  expect_key_road_as_row_road("a, b, length(big), v, d, n, g", wheres);
  EXPECT_EQ(rows("SELECT count(*) FROM u"), "8");
}

// Over many leaves: the key road empties some leaves, thins others and keeps
// the rest as the row road does, and a failure in the last leaf leaves every
// row where it was.
TEST_F(SqlDmlSubquery, KeyOnlyDeleteAcrossLeaves) {
  constexpr int kRows = 4000;
  std::string inner = "INSERT INTO s VALUES ";
  std::string outer = "INSERT INTO u VALUES ";
  long long v_sum = 0;
  for (int i = 1; i <= kRows; ++i) {
    // s lacks every third key outside a run: u keeps and loses rows in every
    // leaf, and loses whole leaves in the run.
    if (i % 3 != 0 || (i >= 1500 && i <= 2600)) inner += fmt::format("{}({}, {})", inner.back() == ' ' ? "" : ", ", i, i % 7);
    outer += fmt::format("{}({}, {}, 'row {}', {})", i == 1 ? "" : ", ", i, i, i, (i * 13) % 5000);
    v_sum += (i * 13) % 5000;
  }
  run("CREATE TABLE s (k INTEGER PRIMARY KEY, v INTEGER);"
      "CREATE TABLE u (a INTEGER, b INTEGER, big TEXT, v INTEGER, PRIMARY KEY (a, b));" +
      inner + ";" + outer);
  const std::vector<std::string> wheres = {
      "EXISTS (SELECT 1 FROM s WHERE s.k = u.b)",
      "NOT EXISTS (SELECT 1 FROM s WHERE s.k = u.a)",
      "EXISTS (SELECT 1 FROM s WHERE s.k = u.v)",
      "(u.v % 7) IN (SELECT s.v FROM s WHERE s.k = u.a)",
  };
  expect_key_road_as_row_road("a, b, big, v", wheres);
  // Rows of every leaf before the last match; the last row fails. The
  // statement changed nothing, so the transaction goes on.
  run("BEGIN");
  run("UPDATE u SET v = 0 WHERE a = 4000");
  EXPECT_EQ(exec("DELETE FROM u WHERE (u.a + 0 * (100 / u.v)) IN (SELECT s.k FROM s WHERE s.k = u.a)"),
            "division by zero");
  EXPECT_EQ(rows("SELECT count(*), sum(v) FROM u"), fmt::format("{}|{}", kRows, v_sum - (4000 * 13) % 5000));
  run("ROLLBACK");
}

// Under WITH, the subqueries of the UPDATE or DELETE see its relations.
TEST_F(SqlDmlSubquery, WithRelationsInSubqueries) {
  EXPECT_EQ(rows("WITH c AS (SELECT 5 AS v) UPDATE t8 SET a = (SELECT v FROM c) WHERE id = 1 RETURNING id, a"), "1|5");
  EXPECT_EQ(rows("WITH c AS (SELECT 2 AS v), d AS (DELETE FROM t8 WHERE EXISTS (SELECT 1 FROM c WHERE c.v = t8.x) "
                 "RETURNING id) SELECT * FROM d"),
            "2");
  EXPECT_EQ(rows("WITH c AS (SELECT 3 AS v) UPDATE t8 SET a = (SELECT count(*) FROM c WHERE c.v = t8.id) "
                 "RETURNING id, a"),
            "1|0, 3|1");
}

// Failures leave the table as it was.
TEST_F(SqlDmlSubquery, Errors) {
  const std::vector<SqlCase> cases = {
      {"UPDATE t8 SET a = 1 WHERE id = (SELECT x FROM o8)", "scalar subquery returned more than one row"},
      {"UPDATE t8 SET a = (SELECT o8.x FROM o8 WHERE o8.x >= t8.id)", "scalar subquery returned more than one row"},
      {"DELETE FROM t8 WHERE EXISTS (SELECT 1 FROM missing WHERE missing.y = t8.x)", "table 'missing' not found"},
      {"UPDATE t8 SET a = (SELECT k, x FROM o8 WHERE o8.x = t8.x)", "subquery must return exactly one column"},
      {"UPDATE t8 SET a = 1 WHERE x IN (SELECT k, x FROM o8)", "subquery must return exactly one column"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  EXPECT_EQ(rows("SELECT id, x, a FROM t8"), "1|1|0, 2|2|0, 3|NULL|0");
}

TEST_F(SqlDmlSubquery, ReturnedRowsAndCounts) {
  const std::vector<SqlCase> cases = {
      {"UPDATE t8 SET a = (SELECT count(*) FROM o8 WHERE o8.x = t8.x) RETURNING id, a", "1|1, 2|0, 3|0"},
      {"DELETE FROM t8 WHERE NOT EXISTS (SELECT 1 FROM o8 WHERE o8.x = t8.x) AND id > 1 RETURNING id", "2, 3"},
      {"DELETE FROM t8 WHERE x IN (SELECT x FROM o8) RETURNING id", "1"},
  };
  expect_each_rolled_back(cases);
  EXPECT_EQ(exec("UPDATE t8 SET a = (SELECT max(x) FROM o8)"), "3 rows");
  EXPECT_EQ(exec("DELETE FROM t8 WHERE EXISTS (SELECT 1 FROM o8 WHERE o8.x = t8.x + 100)"), "0 rows");
}

// A subquery that reads no target column runs once: a volatile value is the
// same in every row.
TEST_F(SqlDmlSubquery, UncorrelatedSubqueryRunsOnce) {
  run("INSERT INTO t8 SELECT id + 3, x, a FROM t8; INSERT INTO t8 SELECT id + 6, x, a FROM t8");
  EXPECT_EQ(exec("UPDATE t8 SET a = (SELECT random())"), "12 rows");
  EXPECT_EQ(rows("SELECT count(DISTINCT a) FROM t8"), "1");
  EXPECT_EQ(exec("DELETE FROM t8 WHERE a <> (SELECT random())"), "12 rows");
}

// A trigger that changes a later target row: that row's SET subqueries would
// read a changed table, so the statement is refused and nothing stays.
TEST_F(SqlDmlSubquery, TriggerChangingALaterTargetRow) {
  run("CREATE TRIGGER tb BEFORE UPDATE ON t8 WHEN (OLD.id = 1) BEGIN UPDATE t8 SET x = 5 WHERE id = 3; END");
  EXPECT_EQ(exec("UPDATE t8 SET a = (SELECT count(*) FROM o8 WHERE o8.x = t8.x)"),
            "unsupported: SET subqueries that read the row, for a row a cascade or trigger changed earlier in the "
            "same UPDATE");
  EXPECT_EQ(rows("SELECT id, x, a FROM t8"), "1|1|0, 2|2|0, 3|NULL|0");
  // A SET subquery that reads no target column answers the remade row as
  // it answered the others: the maximum from before the statement.
  run("UPDATE t8 SET a = id");
  EXPECT_EQ(exec("UPDATE t8 SET a = COALESCE((SELECT max(a) FROM t8), 0) + 1"), "3 rows");
  EXPECT_EQ(rows("SELECT id, x, a FROM t8"), "1|1|4, 2|2|4, 3|5|4");
  run("UPDATE t8 SET x = NULL WHERE id = 3");
  // Without a per-row SET subquery the changed row is simply remade.
  EXPECT_EQ(exec("UPDATE t8 SET a = (SELECT max(x) FROM o8)"), "3 rows");
  EXPECT_EQ(rows("SELECT id, x, a FROM t8"), "1|1|5, 2|2|5, 3|5|5");
}

// A SET subquery first run for a row that a trigger changed before its turn
// reads the tables as they stood before the statement's first write, not the
// rows written since (earlier targets, the trigger's own writes).
TEST_F(SqlDmlSubquery, RemadeRowReadsTheTablesFromBeforeTheStatement) {
  struct SnapshotCase {
    const char* trigger_body;
    const char* statement;
    const char* table;
  };
  const std::vector<SnapshotCase> cases = {
      // Row 3 takes the CASE branch only once the trigger changed it; the
      // sum then still reads a = 0 everywhere.
      {"UPDATE t8 SET x = 99, a = 50 WHERE id = 3;",
       "UPDATE t8 SET a = CASE WHEN x = 99 THEN (SELECT sum(a) FROM t8) ELSE 10 END", "1|1|10, 2|2|10, 3|99|0"},
      // Another table the trigger writes: its new row is not seen either.
      {"UPDATE t8 SET x = 99 WHERE id = 3; INSERT INTO o8 VALUES (9, 1000);",
       "UPDATE t8 SET a = CASE WHEN x = 99 THEN (SELECT max(x) FROM o8) ELSE 10 END", "1|1|10, 2|2|10, 3|99|5"},
      // A subquery under COALESCE over a later row the trigger deletes and
      // re-inserts.
      {"DELETE FROM t8 WHERE id = 2; INSERT INTO t8 VALUES (2, 7, 100);",
       "UPDATE t8 SET a = COALESCE((SELECT max(a) FROM t8 WHERE x = 7), -1) + id", "1|1|0, 2|7|1, 3|NULL|2"},
  };
  for (const SnapshotCase& c : cases) {
    run("DROP TABLE t8; CREATE TABLE t8 (id INTEGER PRIMARY KEY, x INTEGER, a INTEGER);"
        "INSERT INTO t8 VALUES (1, 1, 0), (2, 2, 0), (3, NULL, 0); DELETE FROM o8 WHERE k = 9");
    run(std::string("CREATE TRIGGER tb BEFORE UPDATE ON t8 WHEN (OLD.id = 1) BEGIN ") + c.trigger_body + " END");
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(exec(c.statement), "3 rows");
    EXPECT_EQ(rows("SELECT id, x, a FROM t8"), c.table);
  }
  // Inside a transaction, after earlier writes of its own: the snapshot holds
  // them and nothing of the statement; the transaction goes on afterwards.
  run("DROP TABLE t8; CREATE TABLE t8 (id INTEGER PRIMARY KEY, x INTEGER, a INTEGER);"
      "INSERT INTO t8 VALUES (1, 1, 0), (2, 2, 0), (3, NULL, 0);"
      "CREATE TRIGGER tb BEFORE UPDATE ON t8 WHEN (OLD.id = 1) BEGIN UPDATE t8 SET x = 99 WHERE id = 3; END");
  run("BEGIN; UPDATE t8 SET a = 5 WHERE id = 2");
  EXPECT_EQ(exec("UPDATE t8 SET a = CASE WHEN x = 99 THEN (SELECT sum(a) FROM t8) ELSE a + 1 END"), "3 rows");
  EXPECT_EQ(rows("SELECT id, x, a FROM t8"), "1|1|1, 2|2|6, 3|99|5");
  run("UPDATE t8 SET a = a * 2 WHERE id = 3");
  run("COMMIT");
  EXPECT_EQ(rows("SELECT id, x, a FROM t8"), "1|1|1, 2|2|6, 3|99|10");
  // Undone to a savepoint taken before it, the statement leaves nothing.
  run("UPDATE t8 SET x = 3 WHERE id = 3; BEGIN; SAVEPOINT s");
  EXPECT_EQ(exec("UPDATE t8 SET a = CASE WHEN x = 99 THEN (SELECT sum(a) FROM t8) ELSE a + 1 END"), "3 rows");
  EXPECT_EQ(rows("SELECT id, x, a FROM t8"), "1|1|2, 2|2|7, 3|99|17");
  run("ROLLBACK TO s; UPDATE t8 SET a = 0 WHERE id = 2; COMMIT");
  EXPECT_EQ(rows("SELECT id, x, a FROM t8"), "1|1|1, 2|2|0, 3|3|10");
}

}  // namespace
}  // namespace orvanta::sql::session::test
