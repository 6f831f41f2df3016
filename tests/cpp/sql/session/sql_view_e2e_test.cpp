// Views through a connection: CREATE/DROP VIEW and their name rules, reading
// a view (merged into the reader, or materialised), column names, nesting.
#include <fmt/core.h>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// Creates views over a table of three rows, reads them and writes through them, and compares rows,
// column names, plans and error messages. The base table is filled before each test, and the
// fixture for writes adds views and triggers on top of it. Reads show which names and rows a view
// hands to its reader, and writes show that a view takes changes only through triggers. Steps in a
// list run in order on one connection, so each sees what the earlier ones created or dropped.
class SqlView : public SqlE2e {
 protected:
  void SetUp() override {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);"
        "INSERT INTO t VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3)");
  }
};

// Tables and views share one set of names, so neither may take a name the other holds, and OR
// REPLACE does not replace a table. A view's sources are not looked up when it is created: gone is
// accepted over a missing table, and v can be dropped while over_v still reads it.
TEST_F(SqlView, DefinitionsAndTheirNameRules) {
  const Step steps[] = {
      {"CREATE VIEW V AS SELECT 1 AS one", "ok"},
      {"CREATE VIEW V AS SELECT 2", "view 'v' already exists"},
      {"CREATE VIEW IF NOT EXISTS v AS SELECT 2", "ok"},
      {"CREATE OR REPLACE VIEW t AS SELECT 1", "table 't' already exists"},
      {"CREATE TABLE v (a INTEGER PRIMARY KEY)", "view 'v' already exists"},
      {"CREATE VIEW gone AS SELECT * FROM nothere", "ok"},
      {"DROP VIEW nothere", "view 'nothere' not found"},
      {"DROP VIEW IF EXISTS nothere", "ok"},
      {"CREATE VIEW over_v AS SELECT one FROM v", "ok"},
      {"DROP VIEW V", "ok"},
  };
  for (const Step& s : steps) EXPECT_EQ(exec(s.sql), s.outcome) << s.sql;
  // The missing source comes to light only when the view is read, and the error names that source,
  // not the view.
  expect_rows({
      {"SELECT * FROM gone", "table 'nothere' not found"},
      {"SELECT * FROM over_v", "table 'v' not found"},
  });
  // OR REPLACE replaces the text and the column names.
  run("CREATE VIEW r (x) AS SELECT id FROM t WHERE id = 1; CREATE OR REPLACE VIEW r (y) AS SELECT name FROM t");
  EXPECT_EQ(columns("SELECT * FROM r"), "y");
  EXPECT_EQ(rows("SELECT * FROM r ORDER BY y"), "a, b, c");
}

TEST_F(SqlView, AStarSelectOfOneTableIsMergedIntoItsReader) {
  run("CREATE VIEW vw AS SELECT * FROM t WHERE qty > 1");
  EXPECT_EQ(rows("SELECT vw.name FROM vw WHERE vw.id = 2"), "b");
  // The plan names the table t under the view's name and searches its primary key, which shows
  // that the reader's id = 2 reached the table instead of filtering a finished view result.
  EXPECT_EQ(rows("EXPLAIN SELECT vw.name FROM vw WHERE vw.id = 2"),
            "SEARCH TABLE t AS vw USING PRIMARY KEY (id = 2) of 3 rows");
  EXPECT_EQ(rows("SELECT x.id FROM vw AS x WHERE x.qty < 3"), "2");
  // A view whose WHERE qualifies its table is read as it is written.
  run("CREATE VIEW qualified AS SELECT * FROM t AS src WHERE src.qty > 1");
  EXPECT_EQ(rows("SELECT qualified.id FROM qualified WHERE qualified.id < 3"), "2");
}

TEST_F(SqlView, MaterialisedViewShapes) {
  run("CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER);"
      "INSERT INTO u VALUES (10, 1), (11, 3);"
      "CREATE VIEW va (p) AS SELECT id, name FROM t;"
      "CREATE VIEW surplus (a, b, c) AS SELECT id FROM t;"
      "CREATE VIEW agg AS SELECT count(*) AS n, sum(qty) AS total FROM t;"
      "CREATE VIEW top2 AS SELECT name FROM t ORDER BY id DESC LIMIT 2;"
      "CREATE VIEW joined AS SELECT u.id AS uid, t.name FROM u JOIN t ON t.id = u.t_id;"
      "CREATE VIEW with_cte AS WITH big AS (SELECT id FROM t WHERE qty >= 2) SELECT id FROM big;"
      "CREATE VIEW nocase AS SELECT name COLLATE NOCASE AS name FROM t");
  // A column list may be shorter or longer than the query. The single name p renames the first
  // column and leaves name as it is, while b and c of surplus have no column to name and vanish.
  EXPECT_EQ(columns("SELECT * FROM va"), "p,name");
  EXPECT_EQ(columns("SELECT * FROM surplus"), "a");
  // The nocase view passes its collation on, so 'B' finds 'b' in the reader. In the join, n is 3
  // and pairs only with p = 3. The cross join counts 3 rows of va times 2 of top2, which is 6.
  expect_rows({
      {"SELECT p, name FROM va WHERE p >= 2 ORDER BY p", "2|b, 3|c"},
      {"SELECT * FROM agg", "3|6"},
      {"SELECT * FROM top2", "c, b"},
      {"SELECT * FROM joined ORDER BY uid", "10|a, 11|c"},
      {"SELECT * FROM with_cte ORDER BY id", "2, 3"},
      {"SELECT name FROM nocase WHERE name = 'B'", "b"},
      {"SELECT va.name, agg.n FROM va JOIN agg ON agg.n = va.p", "c|3"},
      {"SELECT count(*) FROM va, top2", "6"},
      {"SELECT * FROM (SELECT p FROM va WHERE p = 1) AS d", "1"},
      // The reader's WITH names are not visible inside the view.
      {"WITH t AS (SELECT 99 AS id) SELECT count(*) FROM va", "3"},
      {"EXPLAIN SELECT * FROM t JOIN va ON va.p = t.id", "SCAN TABLE t rows=3, SCAN VIEW va, NESTED LOOP"},
  });
}

TEST_F(SqlView, AViewSeesTheTransactionsOwnWrites) {
  run("CREATE VIEW counted AS SELECT count(*) AS n FROM t; BEGIN; INSERT INTO t VALUES (4, 'd', 4)");
  EXPECT_EQ(rows("SELECT n FROM counted"), "4");
  run("ROLLBACK");
  EXPECT_EQ(rows("SELECT n FROM counted"), "3");
}

TEST_F(SqlView, NestingEndsAtThirtyTwoMaterialisations) {
  // A view may name itself, since its source is not resolved at creation. Reading it then ends in
  // the depth error instead of running forever.
  run("CREATE VIEW self AS SELECT * FROM self");
  EXPECT_EQ(rows("SELECT * FROM self"), "circular or too deeply nested view reference: 'self'");
  run("CREATE VIEW n1 AS SELECT id + 0 AS id FROM t");
  // Each level computes id + 0 and so is no plain star select, which would be merged. Reading n32
  // opens 32 levels and passes; n33 needs one more, and the error names n1, the innermost view,
  // where the limit is met.
  for (int i = 2; i <= 33; ++i) run(fmt::format("CREATE VIEW n{} AS SELECT id + 0 AS id FROM n{}", i, i - 1));
  EXPECT_EQ(rows("SELECT count(*) FROM n32"), "3");
  EXPECT_EQ(rows("SELECT count(*) FROM n33"), "circular or too deeply nested view reference: 'n1'");
  // The depth is back at zero afterwards.
  EXPECT_EQ(rows("SELECT count(*) FROM n32"), "3");
}

}  // namespace
}  // namespace orvanta::sql::session::test

namespace orvanta::sql::session::test {
namespace {

// Writes through a view land in its INSTEAD OF row triggers, which see the
// view's columns as OLD and NEW.
class SqlViewWrites : public SqlView {
 protected:
  void SetUp() override {
    // The base fixture must run first, because the views and triggers below refer to t.
    SqlView::SetUp();
    run("CREATE TABLE log (n INTEGER PRIMARY KEY, what TEXT);"
        "CREATE VIEW v (key, label) AS SELECT id, name FROM t WHERE qty >= 2;"
        "CREATE VIEW plain AS SELECT * FROM t;"
        "CREATE MATERIALIZED VIEW mv AS SELECT id FROM t;"
        "CREATE TRIGGER v_ins INSTEAD OF INSERT ON v FOR EACH ROW BEGIN "
        "  INSERT INTO t VALUES (NEW.key, upper(NEW.label), 5); END;"
        "CREATE TRIGGER v_upd INSTEAD OF UPDATE ON v FOR EACH ROW BEGIN "
        "  UPDATE t SET name = NEW.label || '<' || OLD.label WHERE id = OLD.key; END;"
        "CREATE TRIGGER v_del INSTEAD OF DELETE ON v FOR EACH ROW WHEN OLD.key <> 2 BEGIN "
        "  DELETE FROM t WHERE id = OLD.key; INSERT INTO log VALUES (OLD.key, OLD.label); END");
  }
};

TEST_F(SqlViewWrites, EachViewRowFiresTheTriggerAndCounts) {
  // Inserted rows get qty 5 from the trigger, so they pass the view's qty >= 2 and later steps can
  // find them. The row with key 7 has no label, and upper of NULL stays NULL. The delete sees keys
  // 2 and 3, as row 1 has qty 1 and is not in the view; key 3 alone is removed and logged.
  const Step steps[] = {
      {"INSERT INTO v VALUES (4, 'd'), (5, 'e')", "2 rows"},
      {"INSERT INTO v (label, key) SELECT 'f', 6", "1 rows"},
      {"INSERT INTO v (key) VALUES (7) RETURNING key", "1 rows"},
      {"UPDATE v SET label = 'x' WHERE key IN (2, 4)", "2 rows"},
      // The WHEN leaves key 2 alone, yet the row counts.
      {"DELETE FROM v WHERE key <= 3", "2 rows"},
  };
  for (const Step& s : steps) EXPECT_EQ(exec(s.sql), s.outcome) << s.sql;
  EXPECT_EQ(rows("SELECT * FROM t ORDER BY id"), "1|a|1, 2|x<b|2, 4|x<D|5, 5|E|5, 6|F|5, 7|NULL|5");
  EXPECT_EQ(rows("SELECT * FROM log"), "3|c");
  const std::vector<Value> params{Value::text("p"), Value::integer(5)};
  // Parameters reach the trigger through NEW: label 'p' joins the old 'E' as 'p<E'.
  auto changed = connection_.execute_params("UPDATE v SET label = $1 WHERE key = $2", params);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(rows("SELECT name FROM t WHERE id = 5"), "p<E");
}

TEST_F(SqlViewWrites, ViewsWithoutAMatchingTriggerAreRefused) {
  // This trigger does not open the view to writes: even an UPDATE that sets qty is refused below.
  // For v, which has triggers, column names and the number of values are checked against the
  // view's own two columns.
  run("CREATE TRIGGER only_of INSTEAD OF UPDATE OF qty ON plain FOR EACH ROW BEGIN SELECT 1; END");
  const Step steps[] = {
      {"INSERT INTO plain VALUES (9, 'z', 9)", "cannot modify view 'plain'"},
      {"UPDATE PLAIN SET qty = 0", "cannot modify view 'PLAIN'"},
      {"DELETE FROM plain", "cannot modify view 'plain'"},
      {"UPDATE mv SET id = 0", "cannot modify view 'materialized view 'mv' is read-only — use REFRESH MATERIALIZED VIEW'"},
      {"INSERT INTO MV VALUES (0)", "cannot modify view 'materialized view 'MV' is read-only — use REFRESH MATERIALIZED VIEW'"},
      {"UPDATE v SET nope = 1", "column 'nope' not found"},
      {"INSERT INTO v (nope) VALUES (1)", "column 'nope' not found"},
      {"INSERT INTO v VALUES (1)", "invalid value: expected 2 values, got 1"},
      {"CREATE TRIGGER on_table INSTEAD OF DELETE ON t FOR EACH ROW BEGIN SELECT 1; END",
       "unsupported: INSTEAD OF triggers can only be created on views"},
  };
  for (const Step& s : steps) EXPECT_EQ(exec(s.sql), s.outcome) << s.sql;
  EXPECT_EQ(rows("SELECT count(*) FROM t"), "3");
}

TEST_F(SqlView, SubqueriesReadViews) {
  run("CREATE VIEW big AS SELECT * FROM t WHERE qty > 1;"
      "CREATE VIEW named (k, label) AS SELECT id, name FROM t WHERE id <> 2");
  // The view named leaves out id 2 and big leaves out id 1. The correlated count is therefore 0
  // for row 1, and EXISTS keeps only row 1 once label 'c' is ruled out.
  expect_rows({
      {"SELECT id FROM t WHERE id IN (SELECT id FROM big) ORDER BY id", "2, 3"},
      {"SELECT id, (SELECT count(*) FROM big WHERE big.id = t.id) FROM t ORDER BY id", "1|0, 2|1, 3|1"},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM named WHERE named.k = t.id AND label <> 'c') ORDER BY id", "1"},
      {"SELECT (SELECT max(label) FROM named)", "c"},
  });
}

// A refused write names the view as the statement wrote it, whatever the
// statement.
TEST_F(SqlView, ARefusedWriteNamesTheViewAsWritten) {
  // The view has no triggers, so all four statements are refused, each with its own spelling in
  // the message instead of the name big.
  run("CREATE TABLE base (id INTEGER PRIMARY KEY, g INTEGER); CREATE VIEW big AS SELECT * FROM base");
  EXPECT_EQ(exec("INSERT INTO Big VALUES (20, 1)"), "cannot modify view 'Big'");
  EXPECT_EQ(exec("INSERT INTO BIG (id) SELECT 1"), "cannot modify view 'BIG'");
  EXPECT_EQ(exec("UPDATE Big SET g = 1"), "cannot modify view 'Big'");
  EXPECT_EQ(exec("DELETE FROM bIg"), "cannot modify view 'bIg'");
}

}  // namespace
}  // namespace orvanta::sql::session::test
