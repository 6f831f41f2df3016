// Qualified and bare column names against the answers PostgreSQL 15 gave for
// the same statements over the same rows (kept here as data; the test never
// runs PostgreSQL): a qualifier reads only its own FROM item's columns, a
// derived table's or view's columns are reached by correlated subqueries
// and LATERAL items, a stored column whose name holds a '.' answers to its
// whole name only, and a bare ORDER BY name names an output column first.
// Every statement runs on each road that may answer it: the general road, the
// cached statement's compiled plan, and with the fused scans and the
// decorrelation of subqueries turned off.
#include <functional>
#include <string>
#include <vector>

#include "pg_answer_roads.h"

namespace orvanta::sql::session::test {
namespace {

constexpr const char* kNameSetup = R"(
  CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER);
  CREATE TABLE u (id INTEGER PRIMARY KEY, g INTEGER);
  CREATE TABLE d (id INTEGER PRIMARY KEY, "x.v" INTEGER);
  INSERT INTO t VALUES (1, 10), (2, 20), (3, 30);
  INSERT INTO u VALUES (1, 100), (2, 200), (4, 400);
  INSERT INTO d VALUES (1, 5), (2, 6);
  CREATE VIEW vb AS SELECT b.id, b.v FROM t b;
)";

// Rows as "a|b, c|d" in the order given. Where PostgreSQL refuses, the
// engine's own message for the same refusal.
const SqlCase kNameCases[] = {
    // A qualifier that names a FROM item reads that item's columns only.
    {"SELECT x.id FROM t a, (SELECT b.v FROM t b WHERE b.id = 1) x", "column 'x.id' not found"},
    {"SELECT x.g FROM u a, LATERAL (SELECT b.id AS k FROM t b WHERE b.id = a.id) x", "column 'x.g' not found"},
    {"SELECT x.id FROM t a JOIN (SELECT b.v FROM t b) x ON true", "column 'x.id' not found"},
    {"SELECT a.g FROM t a JOIN u b ON a.id = b.id", "column 'a.g' not found"},
    {"SELECT b.v FROM t a LEFT JOIN u b ON a.id = b.id ORDER BY 1", "column 'b.v' not found"},
    {"SELECT count(*) FROM t a, u b WHERE a.g > 0", "column 'a.g' not found"},
    {"SELECT count(*) FROM t a, (SELECT b.v FROM t b) x WHERE x.id > 0", "column 'x.id' not found"},
    {"SELECT x.id, count(*) FROM t a, (SELECT b.v FROM t b) x GROUP BY x.id", "column 'x.id' not found"},
    {"SELECT a.id FROM u a LEFT JOIN LATERAL (SELECT b.id AS k FROM t b WHERE b.id = a.id) x ON true ORDER BY x.g",
     "column 'x.g' not found"},
    {"SELECT x.id FROM t a, (SELECT b.v FROM t b) x WHERE EXISTS (SELECT 1 FROM u WHERE u.id = x.id)",
     "column 'x.id' not found"},
    // Two columns of one item answer to the name.
    {"SELECT x.id FROM (SELECT b.id, b.v AS id FROM t b) x", "column 'x.id' is ambiguous"},
    {"SELECT x.id FROM (SELECT b.id, b.v AS id FROM t b) x WHERE false", "column 'x.id' is ambiguous"},
    {"SELECT 1 FROM (SELECT b.id, b.v AS id FROM t b) x WHERE EXISTS (SELECT 1 FROM u WHERE u.id = x.id)",
     "column 'x.id' is ambiguous"},
    // What each item has is still found.
    {"SELECT a.id, x.v FROM t a, (SELECT b.v FROM t b WHERE b.id = 1) x ORDER BY 1", "1|10, 2|10, 3|10"},
    {"SELECT x.id FROM (SELECT b.id FROM t b) x ORDER BY 1", "1, 2, 3"},
    {"SELECT x.id, a.v FROM t a, (SELECT b.id FROM t b) x WHERE x.id = a.id ORDER BY 1", "1|10, 2|20, 3|30"},
    {"SELECT vb.id, vb.v FROM vb, u WHERE vb.id = u.id ORDER BY 1", "1|10, 2|20"},
    // Correlated references to a derived table's or a view's columns.
    {"SELECT x.id, (SELECT count(*) FROM u a WHERE a.id = x.id) FROM (SELECT b.id FROM t b) x ORDER BY 1",
     "1|1, 2|1, 3|0"},
    {"SELECT vb.id FROM vb WHERE EXISTS (SELECT 1 FROM u WHERE u.id = vb.id) ORDER BY 1", "1, 2"},
    {"SELECT vb.id FROM vb WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.id = vb.id) ORDER BY 1", "3"},
    {"SELECT vb.id FROM vb WHERE vb.id IN (SELECT u.id FROM u WHERE u.g > vb.id + 98) ORDER BY 1", "1, 2"},
    {"SELECT vb.v FROM vb WHERE (SELECT u.g FROM u WHERE u.id = vb.id) > 150", "20"},
    {"SELECT x.id, y.g FROM (SELECT b.id FROM t b) x, LATERAL (SELECT u.g FROM u WHERE u.id = x.id) y ORDER BY 1",
     "1|100, 2|200"},
    {"SELECT x.id FROM (SELECT b.id FROM t b) x WHERE EXISTS (SELECT 1 FROM u WHERE u.id = x.id AND u.g = x.id * 100) "
     "ORDER BY 1",
     "1, 2"},
    // d's column is named "x.v": d.v and v name nothing.
    {"SELECT d.v FROM d", "column 'd.v' not found"},
    {"SELECT d.v FROM d ORDER BY d.v", "column 'd.v' not found"},
    {"SELECT count(*) FROM d WHERE d.v IS NULL", "column 'd.v' not found"},
    {"SELECT count(*) FROM d WHERE false AND d.v IS NULL", "column 'd.v' not found"},
    {"SELECT sum(d.v) FROM d", "column 'd.v' not found"},
    {"SELECT v FROM d", "column 'v' not found"},
    {"SELECT d.v FROM d, t WHERE d.id = t.id", "column 'd.v' not found"},
    {"SELECT d.\"x.v\" FROM d ORDER BY 1", "5, 6"},
    {"SELECT \"x.v\" FROM d WHERE \"x.v\" > 5", "6"},
    {"SELECT e.\"x.v\", t.v FROM d e, t WHERE e.id = t.id ORDER BY 1", "5|10, 6|20"},
    // A bare ORDER BY name is an output column's before an input column's.
    {"SELECT a.id FROM t a, u b WHERE a.id = b.id ORDER BY id", "1, 2"},
    {"SELECT a.id FROM t a, u b WHERE a.id = b.id ORDER BY id DESC", "2, 1"},
    {"SELECT a.id FROM t a, u b WHERE a.id = b.id ORDER BY id LIMIT 1", "1"},
    {"SELECT DISTINCT a.id FROM t a, u b WHERE a.id = b.id ORDER BY id", "1, 2"},
    {"SELECT a.id, a.id FROM t a, u b WHERE a.id = b.id ORDER BY id DESC", "2|2, 1|1"},
    {"SELECT id, t.id FROM t ORDER BY id DESC", "3|3, 2|2, 1|1"},
    {"SELECT a.id, b.g FROM t a JOIN u b ON a.id = b.id ORDER BY g DESC", "2|200, 1|100"},
    {"SELECT a.id, b.id FROM t a, u b WHERE a.id = b.id ORDER BY id", "column 'id' is ambiguous"},
    {"SELECT a.v AS id, b.id FROM t a, u b WHERE a.id = b.id ORDER BY id", "column 'id' is ambiguous"},
    {"SELECT a.v FROM t a, u b WHERE a.id = b.id ORDER BY id", "column 'id' is ambiguous"},
};

// Writes PostgreSQL refuses even when no row reaches the name; nothing changes.
const SqlCase kNameRefusedWrites[] = {
    {"UPDATE u SET g = (SELECT x.id FROM (SELECT b.id, b.v AS id FROM t b WHERE b.id > 100) x)",
     "column 'x.id' is ambiguous"},
    {"UPDATE u SET g = 0 WHERE u.id IN (SELECT x.id FROM t a, (SELECT b.v FROM t b) x WHERE a.id > 100)",
     "column 'x.id' not found"},
    {"DELETE FROM u WHERE EXISTS (SELECT 1 FROM (SELECT b.id, b.v AS id FROM t b WHERE b.id > 100) x "
     "WHERE x.id = u.id)",
     "column 'x.id' is ambiguous"},
    {"INSERT INTO u SELECT x.id + 10, 1 FROM (SELECT b.id, b.v AS id FROM t b) x WHERE false",
     "column 'x.id' is ambiguous"},
    {"UPDATE u SET g = 1 WHERE false AND u.g IN (SELECT x.id FROM (SELECT b.id, b.v AS id FROM t b) x)",
     "column 'x.id' is ambiguous"},
    {"DELETE FROM d WHERE d.v IS NULL", "column 'd.v' not found"},
    {"UPDATE d SET id = 5 WHERE false AND d.v = 1", "column 'd.v' not found"},
    {"UPDATE d SET id = id + 10 WHERE d.v IS NULL", "column 'd.v' not found"},
};

class SqlQualifiedNames : public ::testing::Test {
 protected:
  static void on_every_road(const std::function<void(Connection&, const std::string&)>& check) {
    pg_roads::on_every_road(kNameSetup, check);
  }
  static std::string rows_of(Connection& c, const std::string& sql) { return pg_roads::rows_of(c, sql); }
};

TEST_F(SqlQualifiedNames, QueriesGivePostgresAnswersOnEveryRoad) {
  on_every_road([](Connection& c, const std::string& road) {
    // The second run takes the cached statement's plan.
    for (int round = 0; round < 2; ++round) {
      for (const SqlCase& k : kNameCases) {
        EXPECT_EQ(rows_of(c, k.sql), k.expected) << road << ", run " << round << ": " << k.sql;
      }
    }
  });
}

TEST_F(SqlQualifiedNames, WritesAreRefusedBeforeAnyRowOnEveryRoad) {
  on_every_road([](Connection& c, const std::string& road) {
    for (int round = 0; round < 2; ++round) {
      for (const SqlCase& k : kNameRefusedWrites) {
        auto result = c.execute(k.sql);
        EXPECT_EQ(result ? std::string("ok") : result.error().message(), k.expected) << road << ": " << k.sql;
      }
    }
    EXPECT_EQ(rows_of(c, "SELECT * FROM u ORDER BY 1"), "1|100, 2|200, 4|400") << road;
    EXPECT_EQ(rows_of(c, "SELECT * FROM d ORDER BY 1"), "1|5, 2|6") << road;
  });
}

// A materialized view's columns are named by its query's texts: its b.id
// answers to id, as a view's does, also after a refresh.
TEST_F(SqlQualifiedNames, MaterializedViewColumnsAnswerAsAQuerys) {
  on_every_road([](Connection& c, const std::string& road) {
    auto made = c.execute("CREATE MATERIALIZED VIEW mv AS SELECT b.id, b.v FROM t b");
    ASSERT_TRUE(made) << made.error().message();
    const SqlCase cases[] = {
        {"SELECT id FROM mv ORDER BY 1", "1, 2, 3"},
        {"SELECT mv.id, mv.v FROM mv ORDER BY 1", "1|10, 2|20, 3|30"},
        {"SELECT mv.id, mv.v FROM mv WHERE mv.v > 15 ORDER BY 1", "2|20, 3|30"},
        {"SELECT count(*) FROM mv WHERE mv.v > 15", "2"},
        {"SELECT m.id, u.g FROM mv m, u WHERE m.id = u.id ORDER BY 1", "1|100, 2|200"},
        {"SELECT mv.id FROM mv WHERE EXISTS (SELECT 1 FROM u WHERE u.id = mv.id) ORDER BY 1", "1, 2"},
    };
    for (const SqlCase& k : cases) EXPECT_EQ(rows_of(c, k.sql), k.expected) << road << ": " << k.sql;
    auto refreshed = c.execute("REFRESH MATERIALIZED VIEW mv");
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    for (const SqlCase& k : cases) EXPECT_EQ(rows_of(c, k.sql), k.expected) << road << " refreshed: " << k.sql;
  });
}

}  // namespace
}  // namespace orvanta::sql::session::test
