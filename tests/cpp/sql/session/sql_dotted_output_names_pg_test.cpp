// Output columns of derived tables, CTEs and views whose names hold a '.',
// against the answers PostgreSQL 15 gave for the same statements over the
// same rows (kept here as data; the test never runs PostgreSQL). A column
// read through a qualified reference (w."x.v"), a bare identifier ("x.v") or
// an alias (AS "a.b") answers to that name whole, never to its last part, so
// "x.v" beside v is two columns, and x.v over a lone "x.v" names nothing.
// Every statement runs on each road that may answer it.
#include <functional>
#include <string>

#include "pg_answer_roads.h"

namespace orvanta::sql::session::test {
namespace {

constexpr const char* kDottedSetup = R"(
  CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER);
  CREATE TABLE w (id INTEGER PRIMARY KEY, "x.v" INTEGER, v INTEGER);
  INSERT INTO t VALUES (1, 10), (2, 20), (3, 30);
  INSERT INTO w VALUES (1, 5, 50), (2, 6, 60);
  CREATE VIEW wv AS SELECT "x.v", v FROM w;
  CREATE VIEW wq AS SELECT w."x.v" FROM w;
  CREATE VIEW wa AS SELECT id AS "a.b" FROM t;
)";

// Rows as "a|b, c|d" in the order given. Where PostgreSQL refuses, the
// engine's own message for the same refusal.
const SqlCase kDottedCases[] = {
    // A qualified reference's column keeps its whole name.
    {"SELECT x.\"x.v\" FROM (SELECT w.\"x.v\" FROM w) x ORDER BY 1", "5, 6"},
    {"SELECT \"x.v\" FROM (SELECT w.\"x.v\" FROM w) x ORDER BY 1", "5, 6"},
    {"SELECT x.v FROM (SELECT w.\"x.v\" FROM w) x", "column 'x.v' not found"},
    {"SELECT v FROM (SELECT w.\"x.v\" FROM w) x", "column 'v' not found"},
    {"SELECT count(*) FROM (SELECT w.\"x.v\" FROM w) x WHERE false AND x.v > 0", "column 'x.v' not found"},
    // "x.v" and v are two columns, through a bare identifier and through *.
    {"SELECT x.v FROM (SELECT \"x.v\", v FROM w) x ORDER BY 1", "50, 60"},
    {"SELECT x.\"x.v\", v FROM (SELECT \"x.v\", v FROM w) x ORDER BY 1", "5|50, 6|60"},
    {"SELECT x.v, x.\"x.v\" FROM (SELECT * FROM w) x ORDER BY 1", "50|5, 60|6"},
    {"SELECT z.\"x.v\" FROM (SELECT * FROM (SELECT w.\"x.v\" FROM w) y) z ORDER BY 1", "5, 6"},
    {"SELECT z.v FROM (SELECT * FROM (SELECT w.\"x.v\" FROM w) y) z", "column 'z.v' not found"},
    {"SELECT y.\"x.v\" FROM (SELECT * FROM t JOIN w ON t.id = w.id) y ORDER BY 1", "5, 6"},
    {"SELECT y.v FROM (SELECT * FROM t JOIN w ON t.id = w.id) y", "column 'y.v' is ambiguous"},
    // An alias holding a '.' answers to itself only.
    {"SELECT x.\"a.b\" FROM (SELECT id AS \"a.b\" FROM t) x ORDER BY 1", "1, 2, 3"},
    {"SELECT x.b FROM (SELECT id AS \"a.b\" FROM t) x", "column 'x.b' not found"},
    {"SELECT b FROM (SELECT id AS \"a.b\" FROM t) x", "column 'b' not found"},
    // Views.
    {"SELECT wv.v, wv.\"x.v\" FROM wv ORDER BY 1", "50|5, 60|6"},
    {"SELECT v FROM wv ORDER BY 1", "50, 60"},
    {"SELECT wq.\"x.v\" FROM wq ORDER BY 1", "5, 6"},
    {"SELECT wq.v FROM wq", "column 'wq.v' not found"},
    {"SELECT wa.\"a.b\" FROM wa ORDER BY 1", "1, 2, 3"},
    {"SELECT wa.b FROM wa", "column 'wa.b' not found"},
    // CTEs.
    {"WITH c AS (SELECT w.\"x.v\" FROM w) SELECT c.\"x.v\" FROM c ORDER BY 1", "5, 6"},
    {"WITH c AS (SELECT w.\"x.v\" FROM w) SELECT c.v FROM c", "column 'c.v' not found"},
    {"WITH c AS (SELECT \"x.v\", v FROM w) SELECT c.v FROM c ORDER BY 1", "50, 60"},
    {"WITH c AS (SELECT \"x.v\", v FROM w) SELECT v, c.\"x.v\" FROM c ORDER BY 1", "50|5, 60|6"},
    // Joins, LATERAL, grouping and set operations over such columns.
    {"SELECT t.id, x.\"x.v\" FROM t JOIN (SELECT w.id, w.\"x.v\" FROM w) x ON x.id = t.id ORDER BY 1", "1|5, 2|6"},
    {"SELECT t.id, x.v FROM t JOIN (SELECT w.id, w.\"x.v\" FROM w) x ON x.id = t.id", "column 'x.v' not found"},
    {"SELECT t.id, y.\"x.v\" FROM t, LATERAL (SELECT w.\"x.v\" FROM w WHERE w.id = t.id) y ORDER BY 1", "1|5, 2|6"},
    {"SELECT x.\"x.v\", count(*) FROM (SELECT w.\"x.v\" FROM w) x GROUP BY x.\"x.v\" ORDER BY 1", "5|1, 6|1"},
    {"SELECT x.\"x.v\" FROM (SELECT w.\"x.v\" FROM w UNION ALL SELECT w.\"x.v\" FROM w) x ORDER BY 1",
     "5, 5, 6, 6"},
    // Correlation: inside, x has no column v, so v is the outer row's.
    {"SELECT t.id, (SELECT x.\"x.v\" FROM (SELECT w.id, w.\"x.v\" FROM w) x WHERE x.id = t.id) FROM t ORDER BY 1",
     "1|5, 2|6, 3|NULL"},
    {"SELECT t.v, (SELECT count(*) FROM (SELECT w.\"x.v\" FROM w) x WHERE v = 10) FROM t ORDER BY 1",
     "10|2, 20|0, 30|0"},
    {"SELECT t.id FROM t WHERE EXISTS (SELECT 1 FROM (SELECT w.\"x.v\" FROM w) x WHERE x.\"x.v\" * 10 = t.v + 40) "
     "ORDER BY 1",
     "1, 2"},
    // A name the view or CTE lacks is refused even where no row reaches it:
    // in an aggregate, GROUP BY, HAVING and ORDER BY, also of a subquery.
    {"SELECT (SELECT sum(q.v) FROM wq q WHERE q.\"x.v\" > 100) FROM t", "column 'q.v' not found"},
    {"SELECT wq.\"x.v\" FROM wq WHERE false GROUP BY wq.v", "column 'wq.v' not found"},
    {"SELECT count(*) FROM wq WHERE false HAVING max(wq.v) > 0", "column 'wq.v' not found"},
    {"SELECT wq.\"x.v\" FROM wq WHERE false ORDER BY wq.v", "column 'wq.v' not found"},
    {"WITH c AS (SELECT w.\"x.v\" FROM w WHERE false) SELECT t.id, (SELECT max(c.v) FROM c) FROM t",
     "column 'c.v' not found"},
    {"SELECT t.id FROM t WHERE (SELECT count(*) FROM wa a WHERE false GROUP BY a.b) > 0", "column 'a.b' not found"},
    {"SELECT count(*) FROM wq WHERE false GROUP BY wq.\"x.v\"", ""},
    {"SELECT (SELECT sum(q.\"x.v\") FROM wq q WHERE q.\"x.v\" > 100) FROM t", "NULL, NULL, NULL"},
};

// Writes PostgreSQL refuses even when no row reaches the name; nothing changes.
const SqlCase kDottedRefusedWrites[] = {
    {"UPDATE t SET v = (SELECT max(x.v) FROM (SELECT w.\"x.v\" FROM w) x)", "column 'x.v' not found"},
    {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM (SELECT id AS \"a.b\" FROM t) x WHERE x.b = t.id + 100)",
     "column 'x.b' not found"},
    {"INSERT INTO t SELECT 9, q.v FROM wq q", "column 'q.v' not found"},
    {"DELETE FROM t WHERE (SELECT count(x.v) FROM wq x WHERE x.\"x.v\" > 100) = 0", "column 'x.v' not found"},
    {"WITH c AS (SELECT w.\"x.v\" FROM w) UPDATE t SET v = (SELECT max(c.v) FROM c WHERE c.\"x.v\" > 100)",
     "column 'c.v' not found"},
    {"UPDATE t SET v = 0 WHERE t.id IN (SELECT a.\"a.b\" FROM wa a WHERE false ORDER BY a.b)",
     "column 'a.b' not found"},
};

TEST(SqlDottedOutputNames, QueriesGivePostgresAnswersOnEveryRoad) {
  pg_roads::on_every_road(kDottedSetup, [](Connection& c, const std::string& road) {
    // The second run takes the cached statement's plan.
    for (int round = 0; round < 2; ++round) {
      for (const SqlCase& k : kDottedCases) {
        EXPECT_EQ(pg_roads::rows_of(c, k.sql), k.expected) << road << ", run " << round << ": " << k.sql;
      }
    }
  });
}

TEST(SqlDottedOutputNames, WritesAreRefusedBeforeAnyRowOnEveryRoad) {
  pg_roads::on_every_road(kDottedSetup, [](Connection& c, const std::string& road) {
    for (const SqlCase& k : kDottedRefusedWrites) {
      auto result = c.execute(k.sql);
      EXPECT_EQ(result ? std::string("ok") : result.error().message(), k.expected) << road << ": " << k.sql;
    }
    EXPECT_EQ(pg_roads::rows_of(c, "SELECT * FROM t ORDER BY 1"), "1|10, 2|20, 3|30") << road;
  });
}

// Two output columns a view's or materialized view's readers could not tell
// apart are refused, as PostgreSQL refuses them ("specified more than once");
// "x.v" beside v is not such a pair.
TEST(SqlDottedOutputNames, ViewColumnsAreDistinctByTheirWholeNames) {
  pg_roads::on_every_road(kDottedSetup, [](Connection& c, const std::string& road) {
    const SqlCase cases[] = {
        {"CREATE VIEW v1 AS SELECT w.\"x.v\", w.v FROM w", "ok"},
        {"CREATE VIEW v2 AS SELECT w.v, t.v FROM w, t", "duplicate column: v"},
        {"CREATE VIEW v3 AS SELECT w.id AS \"a.b\", t.id AS b FROM w, t", "ok"},
        {"CREATE VIEW v4 AS SELECT w.\"x.v\", \"x.v\" FROM w", "duplicate column: x.v"},
        {"CREATE MATERIALIZED VIEW m1 AS SELECT w.id, w.\"x.v\", w.v FROM w", "ok"},
        {"CREATE MATERIALIZED VIEW m2 AS SELECT w.v, t.v FROM w, t", "duplicate column: v"},
    };
    for (const SqlCase& k : cases) {
      auto result = c.execute(k.sql);
      EXPECT_EQ(result ? std::string("ok") : result.error().message(), k.expected) << road << ": " << k.sql;
    }
    EXPECT_EQ(pg_roads::rows_of(c, "SELECT v1.v, v1.\"x.v\" FROM v1 ORDER BY 1"), "50|5, 60|6") << road;
    EXPECT_EQ(pg_roads::rows_of(c, "SELECT count(*) FROM v3 WHERE b = 1 AND \"a.b\" = 2"), "1") << road;
    EXPECT_EQ(pg_roads::rows_of(c, "SELECT m1.v, m1.\"x.v\" FROM m1 ORDER BY 1"), "50|5, 60|6") << road;
    EXPECT_EQ(pg_roads::rows_of(c, "SELECT m1.x FROM m1"), "column 'm1.x' not found") << road;
  });
}

// Over a join, a quoted dotted name is the text a column or an output alias
// carries (d's "t.v"), never the qualified reference t.v, which only the
// unquoted form writes; in WHERE, the select list, GROUP BY, ORDER BY, a
// compound's ORDER BY and the subqueries of writes alike.
constexpr const char* kJoinedSetup = R"(
  CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER);
  CREATE TABLE d (id INTEGER PRIMARY KEY, "t.v" INTEGER);
  CREATE TABLE s (k INTEGER PRIMARY KEY);
  INSERT INTO t VALUES (1, 10), (2, 20), (3, 21);
  INSERT INTO d VALUES (1, 5), (2, 6), (3, 6);
  INSERT INTO s VALUES (0), (10), (-4);
)";

const SqlCase kJoinedCases[] = {
    {"SELECT \"t.v\" FROM t, d WHERE d.id = t.id ORDER BY 1", "5, 6, 6"},
    {"SELECT t.v, \"t.v\" FROM t JOIN d ON d.id = t.id ORDER BY 1", "10|5, 20|6, 21|6"},
    {"SELECT t.v FROM t, d WHERE d.id = t.id ORDER BY 1", "10, 20, 21"},
    {"SELECT \"t.v\" FROM t", "column 't.v' not found"},
    {"SELECT \"t.v\" FROM t, d WHERE d.id = t.id ORDER BY \"t.v\" DESC", "6, 6, 5"},
    {"SELECT x.\"t.v\" FROM (SELECT \"t.v\" FROM t, d WHERE d.id = t.id) x ORDER BY 1", "5, 6, 6"},
    {"SELECT count(*) FROM t, d WHERE d.id = t.id AND \"t.v\" = 6", "2"},
    {"SELECT t.id FROM t, d WHERE d.id = t.id AND \"t.v\" > 5 ORDER BY 1", "2, 3"},
    {"SELECT \"t.v\" + 0 AS \"x.v\" FROM t, d WHERE t.id = d.id ORDER BY \"t.v\" DESC, 1", "6, 6, 5"},
    {"SELECT \"t.v\" AS \"x.v\" FROM t, d WHERE t.id = d.id ORDER BY \"x.v\"", "5, 6, 6"},
    // GROUP BY: a column of the FROM items first, then an output alias.
    {"SELECT \"t.v\", count(*) FROM t, d WHERE d.id = t.id GROUP BY \"t.v\" ORDER BY 1", "5|1, 6|2"},
    {"SELECT max(t.v) AS \"t.v\", count(*) FROM t, d WHERE d.id = t.id GROUP BY \"t.v\" ORDER BY 1",
     "10|1, 21|2"},
    {"SELECT t.v / 10 AS \"t.v\", count(*) FROM t, s GROUP BY \"t.v\" ORDER BY 1", "1|3, 2|6"},
    {"SELECT t.v / 10 AS \"t.v\", count(*) FROM t JOIN s ON s.k >= 0 GROUP BY \"t.v\" ORDER BY 1", "1|2, 2|4"},
    {"SELECT v / 10 AS \"t.v\", count(*) FROM t GROUP BY \"t.v\" ORDER BY 1", "1|1, 2|2"},
    // A compound sorts by its left operand's output names.
    {"SELECT \"t.v\" FROM d UNION SELECT v FROM t ORDER BY \"t.v\"", "5, 6, 10, 20, 21"},
    {"SELECT d.\"t.v\" FROM d UNION SELECT v FROM t ORDER BY \"t.v\"", "5, 6, 10, 20, 21"},
    {"SELECT d.\"t.v\" FROM t, d WHERE t.id = d.id UNION SELECT v FROM t ORDER BY \"t.v\"", "5, 6, 10, 20, 21"},
    {"SELECT \"t.v\" FROM t, d WHERE t.id = d.id UNION SELECT k FROM s ORDER BY \"t.v\"", "-4, 0, 5, 6, 10"},
    {"SELECT t.v AS \"x.v\" FROM t, d WHERE t.id = d.id UNION SELECT k FROM s ORDER BY \"x.v\"",
     "-4, 0, 10, 20, 21"},
    {"SELECT v AS \"x.v\" FROM t UNION ALL SELECT \"t.v\" FROM d ORDER BY \"x.v\" DESC", "21, 20, 10, 6, 6, 5"},
    {"SELECT v AS \"x.v\" FROM t EXCEPT SELECT k FROM s ORDER BY \"x.v\" DESC LIMIT 2", "21, 20"},
};

TEST(SqlDottedOutputNames, QuotedDottedNamesOverJoinsGivePostgresAnswersOnEveryRoad) {
  pg_roads::on_every_road(kJoinedSetup, [](Connection& c, const std::string& road) {
    for (int round = 0; round < 2; ++round) {
      for (const SqlCase& k : kJoinedCases) {
        EXPECT_EQ(pg_roads::rows_of(c, k.sql), k.expected) << road << ", run " << round << ": " << k.sql;
      }
    }
    // PostgreSQL: DELETE 1 (only -4 is a "t.v" - 10), then UPDATE 1 (10 is a "t.v" + 4).
    auto deleted = c.execute("DELETE FROM s WHERE k IN (SELECT \"t.v\" - 10 FROM t, d WHERE d.id = t.id)");
    ASSERT_TRUE(deleted) << road << ": " << deleted.error().message();
    EXPECT_EQ(pg_roads::rows_of(c, "SELECT k FROM s ORDER BY 1"), "0, 10") << road;
    auto updated =
        c.execute("UPDATE s SET k = k + 100 WHERE k IN (SELECT \"t.v\" + 4 FROM t, d WHERE d.id = t.id)");
    ASSERT_TRUE(updated) << road << ": " << updated.error().message();
    EXPECT_EQ(pg_roads::rows_of(c, "SELECT k FROM s ORDER BY 1"), "0, 110") << road;
  });
}

}  // namespace
}  // namespace orvanta::sql::session::test
