// REAL NaN under the comparison operators against the answers PostgreSQL 15
// gave for the same statements over the same rows (kept here as data): a NaN
// equals a NaN and is above every other number, as the sorts and MIN/MAX
// order it, so a range condition, BETWEEN, an equality, a join and a group
// take the same rows whether an index walks the range or not. The rows hold
// NaNs of both signs (PostgreSQL has one NaN; arithmetic here makes the
// sign-bit one), which lead and end the key order of an index. Every
// statement runs on each road, without an index and with one on x.
#include <functional>
#include <string>
#include <vector>

#include "pg_answer_roads.h"
#include "sql/plan/scan.h"

namespace orvanta::sql::session::test {
namespace {

// t: ids 1..40, x = (id - 20) * 50 except every tenth id, a NaN (ids 20 and
// 40 with the sign bit set); g = id % 3. k: a REAL primary key holding NaNs.
std::string nan_setup(bool indexed) {
  std::string sql =
      "CREATE TABLE t (id INTEGER PRIMARY KEY, x REAL, g INTEGER);"
      "CREATE TABLE k (x REAL PRIMARY KEY, n INTEGER);"
      "INSERT INTO k VALUES (CAST('NaN' AS REAL), 1), (-1.5, 3), (0.5, 4), (2.5, 5);"
      "INSERT INTO t VALUES ";
  for (int id = 1; id <= 40; ++id) {
    const std::string x = id % 20 == 0   ? "CAST('inf' AS REAL) - CAST('inf' AS REAL)"
                          : id % 10 == 0 ? "CAST('NaN' AS REAL)"
                                         : std::to_string((id - 20) * 50) + ".0";
    sql += (id == 1 ? "(" : ", (") + std::to_string(id) + ", " + x + ", " + std::to_string(id % 3) + ")";
  }
  sql += ";";
  if (indexed) sql += "CREATE INDEX t_x ON t (x);";
  return sql;
}

const SqlCase kNanCases[] = {
    {"SELECT count(*) FROM t WHERE x <= -500", "9"},
    {"SELECT count(*) FROM t WHERE x > 500", "13"},
    {"SELECT id FROM t WHERE x >= CAST('NaN' AS REAL) ORDER BY id", "10, 20, 30, 40"},
    {"SELECT id FROM t WHERE x = CAST('NaN' AS REAL) ORDER BY id", "10, 20, 30, 40"},
    {"SELECT count(*) FROM t WHERE x < CAST('NaN' AS REAL)", "36"},
    {"SELECT count(*) FROM t WHERE x BETWEEN -100 AND 100", "4"},
    {"SELECT count(*) FROM t WHERE x <> 50", "39"},
    {"SELECT count(*) FROM t WHERE NOT (x <= 0)", "22"},
    {"SELECT count(*) FROM t WHERE x > -1000 AND x < 1000", "36"},
    {"SELECT x FROM t WHERE x <= -800 ORDER BY x DESC LIMIT 3", "-800.0, -850.0, -900.0"},
    {"SELECT max(x), min(x) FROM t WHERE x <= -500", "-550.0|-950.0"},
    {"SELECT max(x), min(x) FROM t WHERE x > 900", "NaN|950.0"},
    {"SELECT id, (SELECT count(*) FROM t u WHERE u.x > t.x) FROM t WHERE id IN (1, 10, 19) ORDER BY id",
     "1|39, 10|0, 19|22"},
    {"SELECT count(*) FROM t a JOIN t b ON a.x = b.x", "52"},
    {"SELECT count(DISTINCT x) FROM t", "37"},
    {"SELECT count(*) FROM (SELECT DISTINCT x FROM t) d", "37"},
    {"SELECT x, count(*) FROM t WHERE x > 900 GROUP BY x ORDER BY x", "950.0|1, NaN|4"},
    {"SELECT id FROM t WHERE x IN (CAST('NaN' AS REAL), 50) ORDER BY id", "10, 20, 21, 30, 40"},
    {"SELECT id FROM t WHERE x > 800 ORDER BY x, id", "37, 38, 39, 10, 20, 30, 40"},
    {"SELECT id FROM t WHERE x > 800 ORDER BY x DESC, id LIMIT 5", "10, 20, 30, 40, 39"},
    {"SELECT id FROM t WHERE g = 0 AND x > 700 ORDER BY id", "30, 36, 39"},
    {"SELECT n FROM k WHERE x > 0 ORDER BY n", "1, 4, 5"},
    {"SELECT n FROM k WHERE x < 1 ORDER BY n", "3, 4"},
    {"SELECT n FROM k WHERE x >= CAST('NaN' AS REAL) ORDER BY n", "1"},
};

void check_nan_answers(bool indexed) {
  const std::string setup = nan_setup(indexed);
  const std::string shape = indexed ? "indexed, " : "";
  pg_roads::on_every_road(setup.c_str(), [&](Connection& c, const std::string& road) {
    for (bool ordered_limits : {true, false}) {
      plan::set_key_ordered_limits_enabled(ordered_limits);
      // Twice: the second run takes the cached statement's plan.
      for (int round = 0; round < 2; ++round) {
        for (const SqlCase& k : kNanCases) {
          EXPECT_EQ(pg_roads::rows_of(c, k.sql), k.expected) << shape << road << ", run " << round << ": " << k.sql;
        }
      }
    }
    plan::set_key_ordered_limits_enabled(true);
    auto count = [&](const char* sql) {
      auto r = c.execute(sql);
      if (!r) return r.error().message();
      const auto* n = r->as_rows_affected();
      return n ? std::to_string(n->count) : std::string("no count");
    };
    EXPECT_EQ(count("DELETE FROM t WHERE x <= -500"), "9") << shape << road;
    EXPECT_EQ(count("UPDATE t SET g = 7 WHERE x > 500"), "13") << shape << road;
    EXPECT_EQ(pg_roads::rows_of(c, "SELECT id FROM t WHERE g = 7 ORDER BY id"),
              "10, 20, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40")
        << shape << road;
    EXPECT_EQ(pg_roads::rows_of(c, "SELECT count(*) FROM t"), "31") << shape << road;
    EXPECT_EQ(count("DELETE FROM k WHERE x > 1"), "2") << shape << road;
    EXPECT_EQ(pg_roads::rows_of(c, "SELECT n FROM k ORDER BY n"), "3, 4") << shape << road;
  });
}

TEST(SqlNanOrder, ComparisonsGivePostgresAnswersOnEveryRoad) { check_nan_answers(false); }

TEST(SqlNanOrder, ComparisonsGiveTheSameAnswersOverAnIndex) { check_nan_answers(true); }

}  // namespace
}  // namespace orvanta::sql::session::test
