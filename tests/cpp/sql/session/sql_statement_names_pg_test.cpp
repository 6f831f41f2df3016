// Every column name of a statement is bound before it reads or writes, held
// against the answers PostgreSQL 15 gave for the same statements over the
// same rows (kept here as data; the test never runs PostgreSQL): a name no
// FROM item has is refused even where no row reaches it (inside an
// aggregate, GROUP BY, HAVING, ORDER BY, a window, a subquery at any depth,
// over a view, a WITH item or a derived table, in ON CONFLICT and
// RETURNING); a bare name two columns of one item answer to is ambiguous;
// output columns that repeat a name but are one value sort by it. Refused
// writes leave every table as it was. Each statement runs twice (the second
// run takes the cached statement) on each road: the compiled plans, the
// general road, and with the fused scans and the decorrelation of
// subqueries turned off.
#include <functional>
#include <string>

#include "pg_answer_roads.h"

namespace orvanta::sql::session::test {
namespace {

// c2 reads a column u lacks; PostgreSQL refuses it when it is created, the
// engine when a statement reads it.
constexpr const char* kSetup = R"(
  CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER);
  CREATE TABLE u (id INTEGER PRIMARY KEY, w INTEGER);
  CREATE TABLE s (a INTEGER PRIMARY KEY, b INTEGER);
  CREATE TABLE p (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER);
  CREATE TABLE e (id INTEGER PRIMARY KEY, w INTEGER);
  INSERT INTO t VALUES (1, 10), (2, 20), (3, 30);
  INSERT INTO u VALUES (1, 100), (2, 200), (4, 400);
  INSERT INTO p VALUES (1, 7, 1), (2, 5, 2), (3, 7, 3);
  CREATE VIEW vp AS SELECT id, w FROM u;
  CREATE VIEW vb AS SELECT b.id, b.v FROM t b;
  CREATE VIEW bad AS SELECT max(zz) AS m FROM u;
)";

constexpr const char* kTables[] = {"t", "u", "s", "p", "e"};
constexpr const char* kRowsBefore[] = {"1|10, 2|20, 3|30", "1|100, 2|200, 4|400", "", "1|7|1, 2|5|2, 3|7|3", ""};

// Writes PostgreSQL refuses before any row; the engine's message for it.
const SqlCase kRefusedWrites[] = {
    {"DELETE FROM t WHERE (SELECT count(x.zz) FROM vp x WHERE x.id = t.id + 100) = 0", "column 'x.zz' not found"},
    {"UPDATE t SET v = (SELECT max(zz) FROM vp WHERE vp.id = t.id + 100)", "column 'zz' not found"},
    {"WITH c AS (SELECT id, w FROM u) UPDATE t SET v = (SELECT max(c.zz) FROM c WHERE c.id = t.id + 100)",
     "column 'c.zz' not found"},
    {"INSERT INTO s SELECT 5, max(x.zz) FROM (SELECT id FROM u WHERE id > 50) x", "column 'x.zz' not found"},
    {"INSERT INTO t VALUES (1, 5) ON CONFLICT (id) DO UPDATE SET v = excluded.zz", "column 'excluded.zz' not found"},
    {"INSERT INTO t VALUES (9, 5) ON CONFLICT (id) DO UPDATE SET v = excluded.zz", "column 'excluded.zz' not found"},
    {"INSERT INTO t VALUES (1, 5) ON CONFLICT (id) DO UPDATE SET v = 1 WHERE excluded.zz > 0",
     "column 'excluded.zz' not found"},
    {"UPDATE t SET v = (SELECT max(id) FROM (SELECT b.id, b.w AS id FROM u b) x)", "column 'id' is ambiguous"},
    {"DELETE FROM t WHERE id > 100 RETURNING zz", "column 'zz' not found"},
    {"INSERT INTO s SELECT id, w FROM (SELECT * FROM vp) q WHERE q.zz > 0", "column 'q.zz' not found"},
    {"DELETE FROM t WHERE id IN (SELECT x.id FROM (SELECT id FROM u) x GROUP BY x.id HAVING max(x.zz) > 0)",
     "column 'x.zz' not found"},
    {"UPDATE t SET v = 0 WHERE EXISTS (SELECT 1 FROM vb WHERE vb.zz = t.id AND false)", "column 'vb.zz' not found"},
    {"DELETE FROM t WHERE id IN (SELECT x.w FROM (SELECT u.id, u.w FROM u WHERE u.id > 50) x ORDER BY x.zz)",
     "column 'x.zz' not found"},
    {"UPDATE t SET v = (SELECT c.w FROM vp c WHERE c.id = t.id + 100 GROUP BY c.w, c.zz)", "column 'c.zz' not found"},
    {"DELETE FROM t WHERE id IN (SELECT m FROM bad)", "column 'zz' not found"},
};

const SqlCase kQueries[] = {
    // Names no row reaches.
    {"SELECT e.w FROM e GROUP BY e.zz", "column 'e.zz' not found"},
    {"SELECT max(x.zz) FROM (SELECT id FROM u WHERE id > 50) x", "column 'x.zz' not found"},
    {"SELECT id FROM vp WHERE false ORDER BY zz", "column 'zz' not found"},
    {"SELECT w FROM vp WHERE false GROUP BY w HAVING max(zz) > 0", "column 'zz' not found"},
    {"SELECT id FROM vb WHERE false GROUP BY id HAVING max(vb.zz) > 0", "column 'vb.zz' not found"},
    {"SELECT sum(v) OVER (PARTITION BY zz) FROM t WHERE false", "column 'zz' not found"},
    {"WITH RECURSIVE r AS (SELECT 1 AS n FROM t WHERE false UNION ALL SELECT zz FROM r WHERE n < 3) SELECT * FROM r",
     "column 'zz' not found"},
    {"SELECT count(*) FROM t, LATERAL (SELECT max(q.zz) FROM vp q WHERE q.id = t.id) y", "column 'q.zz' not found"},
    {"SELECT id FROM t UNION SELECT id FROM u ORDER BY zz", "column 'zz' not found"},
    {"SELECT (SELECT (SELECT max(y.zz) FROM vp y WHERE y.id = z.id) FROM u z WHERE z.id = t.id) FROM t",
     "column 'y.zz' not found"},
    {"SELECT k.id FROM t k WHERE k.id IN (SELECT u.id FROM u WHERE u.zz = k.v)", "column 'u.zz' not found"},
    {"WITH c(a, b) AS (SELECT id, w FROM u) SELECT max(c.w) FROM c", "column 'c.w' not found"},
    {"SELECT y.zz FROM (SELECT count(*) AS n FROM vp WHERE false) y", "column 'y.zz' not found"},
    {"SELECT m FROM bad", "column 'zz' not found"},
    // An output name is no column of the rows an aggregate in HAVING reads.
    {"SELECT g AS k, count(*) FROM p GROUP BY g HAVING max(k) > 0", "column 'k' not found"},
    {"SELECT g AS k, count(*) FROM p GROUP BY g HAVING sum(k) > 0 OR count(*) > 1", "column 'k' not found"},
    {"SELECT g AS k, count(*) FROM p WHERE v > 1 GROUP BY g HAVING count(k + 1) > 0", "column 'k' not found"},
    {"SELECT g AS k, count(*) FROM p WHERE false GROUP BY g HAVING max(k) > 0", "column 'k' not found"},
    // A bare name two columns of one item answer to.
    {"SELECT id FROM (SELECT b.id, b.v AS id FROM t b) x", "column 'id' is ambiguous"},
    {"SELECT id FROM (SELECT b.id, b.v AS id FROM t b) x WHERE false", "column 'id' is ambiguous"},
    {"WITH c AS (SELECT b.id, b.v AS id FROM t b) SELECT id FROM c", "column 'id' is ambiguous"},
    {"SELECT id FROM (SELECT * FROM t, u) x", "column 'id' is ambiguous"},
    {"SELECT v AS g, count(*) FROM p, (SELECT 1 AS g) y, (SELECT 2 AS g) z GROUP BY g", "column 'g' is ambiguous"},
    {"SELECT g AS x, v AS x FROM p ORDER BY x", "column 'x' is ambiguous"},
    // What binds still answers.
    {"SELECT count(*) FROM (SELECT id, v AS id FROM t) x", "3"},
    {"WITH RECURSIVE r AS (SELECT 1 AS n UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT * FROM r", "1, 2, 3"},
    {"SELECT g, p.g AS g FROM p ORDER BY g", "5|5, 7|7, 7|7"},
    {"SELECT g AS x, p.g AS x FROM p ORDER BY x DESC", "7|7, 7|7, 5|5"},
    {"SELECT x.id, (SELECT count(*) FROM vp WHERE vp.id = x.id) FROM (SELECT id FROM t) x ORDER BY 1",
     "1|1, 2|1, 3|0"},
    {"SELECT c.w FROM (SELECT * FROM vp) c WHERE c.id > 1 ORDER BY 1", "200, 400"},
    {"WITH c(a, b) AS (SELECT id, w FROM u) SELECT max(c.b) FROM c", "400"},
    {"SELECT max(c.w) FROM vp c WHERE c.id > 1", "400"},
    {"SELECT x.w FROM (SELECT * FROM t, u) x ORDER BY 1 DESC LIMIT 2", "400, 400"},
    {"SELECT y.n FROM (SELECT count(*) AS n FROM vp WHERE false) y", "0"},
};

class SqlStatementNames : public ::testing::Test {
 protected:
  static void on_every_road(const std::function<void(Connection&, const std::string&)>& check) {
    pg_roads::on_every_road(kSetup, check);
  }
  static std::string rows_of(Connection& c, const std::string& sql) { return pg_roads::rows_of(c, sql); }

  static void expect_tables_unchanged(Connection& c, const std::string& road) {
    for (std::size_t i = 0; i < std::size(kTables); ++i) {
      EXPECT_EQ(rows_of(c, std::string("SELECT * FROM ") + kTables[i] + " ORDER BY 1"), kRowsBefore[i])
          << road << ": " << kTables[i];
    }
  }
};

TEST_F(SqlStatementNames, WritesAreRefusedBeforeAnyRowOnEveryRoad) {
  on_every_road([](Connection& c, const std::string& road) {
    for (int round = 0; round < 2; ++round) {
      for (const SqlCase& k : kRefusedWrites) {
        auto result = c.execute(k.sql);
        EXPECT_EQ(result ? std::string("ok") : result.error().message(), k.expected)
            << road << ", run " << round << ": " << k.sql;
      }
    }
    expect_tables_unchanged(c, road);
  });
}

TEST_F(SqlStatementNames, QueriesGivePostgresAnswersOnEveryRoad) {
  on_every_road([](Connection& c, const std::string& road) {
    for (int round = 0; round < 2; ++round) {
      for (const SqlCase& k : kQueries) {
        EXPECT_EQ(rows_of(c, k.sql), k.expected) << road << ", run " << round << ": " << k.sql;
      }
    }
  });
}

// Inside an explicit transaction, and with parameters: refused as a whole,
// the transaction still usable.
TEST_F(SqlStatementNames, RefusalInsideATransactionKeepsItUsable) {
  on_every_road([](Connection& c, const std::string& road) {
    ASSERT_TRUE(c.execute("BEGIN"));
    ASSERT_TRUE(c.execute("UPDATE t SET v = v + 1 WHERE id = 1"));
    const Value params[] = {Value::integer(100)};
    auto refused = c.execute_params("DELETE FROM t WHERE (SELECT count(x.zz) FROM vp x WHERE x.id = t.id + $1) = 0",
                                    params);
    ASSERT_FALSE(refused) << road;
    EXPECT_EQ(refused.error().message(), "column 'x.zz' not found") << road;
    ASSERT_TRUE(c.execute("COMMIT")) << road;
    EXPECT_EQ(rows_of(c, "SELECT * FROM t ORDER BY 1"), "1|11, 2|20, 3|30") << road;
  });
}

// A cached statement binds again once the catalog changes: a column added
// (here by another connection) makes it run, a column dropped refuses it.
TEST_F(SqlStatementNames, CachedStatementsBindAgainAfterSchemaChanges) {
  for (const Executors* executors : {&default_executors(), &general_road_executors()}) {
    auto db = memory_db();
    auto first = Connection::open(db, *executors);
    auto second = Connection::open(db, *executors);
    ASSERT_TRUE(first && second);
    ASSERT_FALSE(first->execute_script(kSetup).error);
    const std::string count = "SELECT count(u.zz) FROM u WHERE u.id > 50";
    const std::string update = "UPDATE t SET v = (SELECT max(u.w) FROM u WHERE u.id = t.id + 100)";
    EXPECT_EQ(rows_of(*first, count), "column 'u.zz' not found");
    EXPECT_EQ(rows_of(*first, count), "column 'u.zz' not found");
    ASSERT_TRUE(second->execute("ALTER TABLE u ADD COLUMN zz INTEGER"));
    EXPECT_EQ(rows_of(*first, count), "0");
    ASSERT_TRUE(first->execute(update));
    ASSERT_TRUE(first->execute(update));
    EXPECT_EQ(rows_of(*first, "SELECT count(v) FROM t"), "0");
    ASSERT_TRUE(first->execute("UPDATE t SET v = id"));
    ASSERT_TRUE(second->execute("ALTER TABLE u DROP COLUMN w"));
    auto refused = first->execute(update);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "column 'u.w' not found");
    EXPECT_EQ(rows_of(*first, "SELECT * FROM t ORDER BY 1"), "1|1, 2|2, 3|3");
  }
}

// A view's readers name its columns: two answering to one name are refused
// when it is created, a column list naming them apart is not.
TEST_F(SqlStatementNames, ViewColumnsAnswerToDistinctNames) {
  on_every_road([](Connection& c, const std::string& road) {
    const SqlCase cases[] = {
        {"CREATE VIEW vd AS SELECT b.v AS id, b.id FROM t b", "duplicate column: id"},
        {"CREATE VIEW vd AS SELECT * FROM t a, u b", "duplicate column: id"},
        {"CREATE VIEW vd (a, a) AS SELECT id, v FROM t", "duplicate column: a"},
        {"CREATE VIEW vd (x, y) AS SELECT b.v AS id, b.id FROM t b", "ok"},
    };
    for (const SqlCase& k : cases) {
      auto result = c.execute(k.sql);
      EXPECT_EQ(result ? std::string("ok") : result.error().message(), k.expected) << road << ": " << k.sql;
    }
    EXPECT_EQ(rows_of(c, "SELECT x, y FROM vd ORDER BY 2"), "10|1, 20|2, 30|3") << road;
  });
}

}  // namespace
}  // namespace orvanta::sql::session::test
