// The WITH items of an INSERT, UPDATE or DELETE are seen by every subquery
// of the statement (VALUES rows, SET, WHERE, a derived table inside a
// subquery), ahead of a stored table of the same name; a view's own query
// still reads the stored table. Held against the answers PostgreSQL 15 gave
// for the same statements over the same rows (kept here as data) on every
// road, each statement twice (the second run takes the cached statement).
#include <functional>
#include <string>

#include "pg_answer_roads.h"

namespace orvanta::sql::session::test::dml_with_items {
namespace {

// The stored table c shares its name with the WITH item every case binds.
constexpr const char* kSetup = R"(
  CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER);
  CREATE TABLE c (x INTEGER PRIMARY KEY);
  INSERT INTO c VALUES (99), (6);
  CREATE VIEW vc AS SELECT x FROM c;
)";

constexpr const char* kRefill = "INSERT INTO t VALUES (1, 10), (2, 20)";

struct WithCase {
  const char* sql;
  const char* returned;  // the RETURNING rows, else the count of rows written
  const char* after;     // t afterwards
};

#define W "WITH c AS (SELECT 5 AS x) "
const WithCase kCases[] = {
    // INSERT ... VALUES.
    {W "INSERT INTO t VALUES (3, (SELECT x FROM c))", "1", "1|10, 2|20, 3|5"},
    {W "INSERT INTO t VALUES (3, (SELECT max(x) FROM c)), (4, (SELECT x FROM c) + 1)", "2", "1|10, 2|20, 3|5, 4|6"},
    {W "INSERT INTO t VALUES ((SELECT x FROM c), 0)", "1", "1|10, 2|20, 5|0"},
    {W "INSERT INTO t VALUES (3, CASE WHEN 5 IN (SELECT x FROM c) THEN 1 ELSE 0 END)", "1", "1|10, 2|20, 3|1"},
    {W "INSERT INTO t VALUES (3, CASE WHEN EXISTS (SELECT 1 FROM c WHERE x = 6) THEN 1 ELSE 0 END)", "1",
     "1|10, 2|20, 3|0"},
    {W "INSERT INTO t VALUES (3, (SELECT x FROM (SELECT x FROM c) q)) RETURNING *", "3|5", "1|10, 2|20, 3|5"},
    {W "INSERT INTO t VALUES (3, (SELECT max(t.v) FROM t JOIN c ON c.x = t.id + 4))", "1", "1|10, 2|20, 3|10"},
    {W "INSERT INTO t VALUES (1, (SELECT x FROM c)) ON CONFLICT (id) DO UPDATE SET v = excluded.v", "1", "1|5, 2|20"},
    {W "INSERT INTO t VALUES (3, (SELECT max(x) FROM vc))", "1", "1|10, 2|20, 3|99"},
    {"WITH c AS (SELECT 5 AS x), d AS (SELECT x + 1 AS y FROM c) INSERT INTO t VALUES (3, (SELECT y FROM d))", "1",
     "1|10, 2|20, 3|6"},
    {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4) "
     "INSERT INTO t VALUES (3, (SELECT sum(x) FROM c))",
     "1", "1|10, 2|20, 3|10"},
    {"WITH c AS (INSERT INTO t VALUES (7, 70) RETURNING v AS x) INSERT INTO t VALUES (3, (SELECT x FROM c))", "1",
     "1|10, 2|20, 3|70, 7|70"},
    {"WITH d AS (SELECT 5 AS x) INSERT INTO t VALUES (3, (SELECT max(x) FROM c))", "1", "1|10, 2|20, 3|99"},
    // INSERT ... SELECT.
    {W "INSERT INTO t SELECT 3, (SELECT x FROM (SELECT x FROM c) q)", "1", "1|10, 2|20, 3|5"},
    // UPDATE.
    {W "UPDATE t SET v = (SELECT x FROM c)", "2", "1|5, 2|5"},
    {W "UPDATE t SET v = (SELECT count(*) FROM c WHERE c.x = t.id + 4)", "2", "1|1, 2|0"},
    {W "UPDATE t SET v = (SELECT x FROM (SELECT x FROM c) q WHERE q.x = t.id + 4)", "2", "1|5, 2|NULL"},
    {W "UPDATE t SET v = 0 WHERE id IN (SELECT x - 4 FROM c)", "1", "1|0, 2|20"},
    {W "UPDATE t SET v = 0 WHERE EXISTS (SELECT 1 FROM (SELECT x FROM c) q WHERE q.x = t.id + 4)", "1", "1|0, 2|20"},
    {W "UPDATE t SET v = 0 WHERE id + 4 NOT IN (SELECT x FROM c)", "1", "1|10, 2|0"},
    {W "UPDATE t SET v = (SELECT max(x) FROM vc)", "2", "1|99, 2|99"},
    // DELETE.
    {W "DELETE FROM t WHERE id IN (SELECT q.x - 4 FROM (SELECT x FROM c) q)", "1", "2|20"},
    {W "DELETE FROM t WHERE NOT EXISTS (SELECT 1 FROM c WHERE c.x = t.id + 4)", "1", "1|10"},
    {W "DELETE FROM t WHERE v > (SELECT max(x) FROM c) * 3", "1", "1|10"},
    {"WITH c AS (SELECT 1 AS x) DELETE FROM t WHERE id IN (SELECT x FROM c) RETURNING id", "1", "2|20"},
};
#undef W

TEST(SqlDmlWithItems, SubqueriesSeeTheWithItemsOnEveryRoad) {
  pg_roads::on_every_road(kSetup, [](Connection& c, const std::string& road) {
    for (int round = 0; round < 2; ++round) {
      for (const WithCase& k : kCases) {
        ASSERT_TRUE(c.execute("DELETE FROM t"));
        ASSERT_TRUE(c.execute(kRefill));
        EXPECT_EQ(pg_roads::rows_of(c, k.sql), k.returned) << road << ", run " << round << ": " << k.sql;
        EXPECT_EQ(pg_roads::rows_of(c, "SELECT * FROM t ORDER BY 1"), k.after)
            << road << ", run " << round << ": " << k.sql;
      }
    }
  });
}

// The same through a view's INSTEAD OF trigger and with a parameter in the
// WITH item; a trigger the write fires reads the stored table, as its body
// is no part of the statement.
TEST(SqlDmlWithItems, ViewTargetsAndParametersSeeTheWithItemsAndTriggersDoNot) {
  pg_roads::on_every_road(kSetup, [](Connection& c, const std::string& road) {
    ASSERT_TRUE(c.execute("CREATE VIEW vt AS SELECT id, v FROM t"));
    ASSERT_TRUE(c.execute("CREATE TRIGGER tr INSTEAD OF INSERT ON vt BEGIN INSERT INTO t VALUES (new.id, new.v); END"));
    ASSERT_TRUE(c.execute("CREATE TABLE log (id INTEGER PRIMARY KEY, m INTEGER)"));
    ASSERT_TRUE(c.execute("CREATE TRIGGER tl AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.id, "
                          "(SELECT max(x) FROM c)); END"));
    ASSERT_TRUE(c.execute("WITH c AS (SELECT 5 AS x) INSERT INTO vt SELECT 1, x FROM c")) << road;
    ASSERT_TRUE(c.execute("WITH c AS (SELECT 5 AS x) INSERT INTO vt SELECT 2, max(x) FROM c")) << road;
    const Value params[] = {Value::integer(8)};
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(c.execute("DELETE FROM t WHERE id = 3"));
      ASSERT_TRUE(c.execute("DELETE FROM log WHERE id = 3"));
      ASSERT_TRUE(c.execute_params("WITH c AS (SELECT $1 AS x) INSERT INTO t VALUES (3, (SELECT x FROM c))", params))
          << road;
    }
    EXPECT_EQ(pg_roads::rows_of(c, "SELECT * FROM t ORDER BY 1"), "1|5, 2|5, 3|8") << road;
    EXPECT_EQ(pg_roads::rows_of(c, "SELECT * FROM log ORDER BY 1"), "1|99, 2|99, 3|99") << road;
  });
}

}  // namespace
}  // namespace orvanta::sql::session::test::dml_with_items
