// Joins whose joined table is reached by its INTEGER primary key from a few
// left rows read that table by key lookups: each statement gives the same
// rows, order and errors with the lookups on and off (the whole table
// walked), and the statements meant for them are answered that way.
#include <string>
#include <vector>

#include "sql/select/join/keyed_fetch.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

struct JoinCase {
  const char* sql;
  bool keyed;  // the lookups answer it when they are on
};

// big: 400 rows keyed 1..400; s: a few left rows with NULL, duplicate, REAL,
// fractional, TEXT and absent keys; e: edges between big rows.
std::string tables() {
  std::string sql =
      "CREATE TABLE big (id INTEGER PRIMARY KEY, g INTEGER, t TEXT);"
      "CREATE TABLE s (n INTEGER PRIMARY KEY, k INTEGER, r REAL, x TEXT, v TEXT);"
      "CREATE TABLE e (src INTEGER NOT NULL, dst INTEGER NOT NULL, kind TEXT NOT NULL, "
      "PRIMARY KEY (src, dst, kind));"
      "INSERT INTO s VALUES (1, 3, 3.0, '3', 'a'), (2, NULL, NULL, NULL, 'b'), (3, 7, 2.5, ' 7', 'c'), "
      "(4, 3, -1.0, 'x', 'd'), (5, 9999, 400.0, '400', 'e'), (6, 5, 5.0, '5', NULL), (7, 0, 1e300, '1', 'f');"
      "INSERT INTO e VALUES (1, 2, 'supersedes'), (2, 3, 'supersedes'), (5, 9, 'related'), "
      "(7, 500, 'supersedes'), (9, 5, 'supersedes'), (9, 7, 'related');";
  sql += "INSERT INTO big VALUES ";
  for (int i = 1; i <= 400; ++i) {
    sql += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + (i % 7 == 0 ? "NULL" : std::to_string(i % 5)) +
           ", 't" + std::to_string(i) + "')";
  }
  return sql + ";";
}

const std::vector<JoinCase> kCases = {
    {"SELECT s.v, b.id, b.t FROM s JOIN big b ON b.id = s.k", true},
    {"SELECT s.v, b.id, b.t FROM s LEFT JOIN big b ON b.id = s.k", true},
    {"SELECT s.v, b.t FROM s JOIN big b ON s.k = b.id", true},
    {"SELECT s.v, b.t FROM s, big b WHERE b.id = s.k", true},
    {"SELECT s.v, b.id FROM s JOIN big b ON b.id = s.r", false},
    {"SELECT s.v, b.id FROM s LEFT JOIN big b ON b.id = s.r AND s.r < 100", false},
    {"SELECT s.v, b.id FROM s JOIN big b ON b.id = s.x", false},
    {"SELECT s.v, b.t FROM s JOIN big b ON b.id = s.k AND b.g > 2", true},
    {"SELECT s.v, b.t FROM s LEFT JOIN big b ON b.id = s.k AND b.g = 0", true},
    {"SELECT s.v, b.t FROM s LEFT JOIN big b ON b.id = s.k AND b.t / 0 = 1", true},
    {"SELECT s.v, b.t FROM s JOIN big b ON b.id = s.k WHERE s.v <> 'a' AND b.g < 5", true},
    {"SELECT s.v, b.t FROM s LEFT JOIN big b ON b.id = s.k WHERE b.id IS NULL", true},
    {"SELECT s.v, b.t FROM s JOIN big b ON b.id = s.k ORDER BY b.t DESC, s.v LIMIT 2", true},
    {"SELECT b.g, count(*) FROM s JOIN big b ON b.id = s.k GROUP BY b.g ORDER BY b.g", true},
    {"SELECT e.src, e.dst, x.t, y.t FROM e JOIN big x ON x.id = e.src JOIN big y ON y.id = e.dst "
     "WHERE x.g IS NOT NULL AND y.g IS NOT NULL ORDER BY e.src, e.dst, e.kind LIMIT 3",
     true},
    {"SELECT e.src, y.t FROM e JOIN big x ON x.id = e.src LEFT JOIN big y ON y.id = e.dst", true},
    // Later aliases of one table reuse the rows earlier aliases looked up
    // (same columns), with absent keys and keys reached from a joined table.
    {"SELECT e.src, e.dst, x.t, y.t FROM e JOIN big x ON x.id = e.src LEFT JOIN big y ON y.id = e.dst "
     "ORDER BY e.src, e.dst, e.kind LIMIT 5",
     true},
    {"SELECT e.src, e.dst, y.t, x.t FROM e JOIN big y ON y.id = e.dst JOIN big x ON x.id = e.src "
     "WHERE e.src > 1 ORDER BY e.src, e.dst, e.kind LIMIT 4",
     true},
    {"SELECT e.src, x.g, y.g, z.g FROM e JOIN big x ON x.id = e.src JOIN big y ON y.id = e.dst "
     "LEFT JOIN big z ON z.id = y.g WHERE x.g IS NOT NULL ORDER BY e.src, e.dst, e.kind LIMIT 6",
     true},
    {"SELECT e.src, x.t, y.g FROM e JOIN big x ON x.id = e.src JOIN big y ON y.id = e.dst "
     "ORDER BY e.src, e.dst, e.kind LIMIT 6",
     true},
    {"SELECT id, t FROM big WHERE id < 12 AND id NOT IN (SELECT e.dst FROM e JOIN big x ON x.id = e.src "
     "JOIN big y ON y.id = e.dst WHERE e.kind = 'supersedes' AND x.g < 4)",
     true},
    {"SELECT b.id FROM big b JOIN s ON s.k = b.id", false},
    {"SELECT s.v, b.t FROM s JOIN big b ON b.id + 0 = s.k", false},
};

class SqlKeyedJoin : public SqlE2e {
 protected:
  void SetUp() override { run(tables()); }
  void TearDown() override { select::set_keyed_join_fetch_enabled(true); }

  // Every case the same both ways; with `check_road`, the keyed ones
  // answered by lookups (outside a transaction a plain join may be answered
  // by the connection's compiled form instead). A suffix makes each text new,
  // so no cached result answers.
  void expect_cases(const std::string& suffix, bool check_road) {
    for (const JoinCase& c : kCases) {
      const std::string sql = c.sql;
      select::set_keyed_join_fetch_enabled(false);
      const std::string walked = rows(sql + suffix + " -- walked");
      select::set_keyed_join_fetch_enabled(true);
      const std::size_t before = select::keyed_join_fetch_count();
      EXPECT_EQ(rows(sql + suffix + " -- keyed"), walked) << sql;
      if (check_road) {
        EXPECT_EQ(select::keyed_join_fetch_count() > before, c.keyed) << sql;
      }
    }
  }
};

TEST_F(SqlKeyedJoin, LookupsGiveTheWalksRowsOrderAndErrors) {
  expect_cases("", false);
  // A subquery's join is never a compiled form: the lookups answer it, and
  // the uncorrelated NOT IN runs its two joins once for the statement, not
  // once per outer row.
  const std::size_t before = select::keyed_join_fetch_count();
  EXPECT_EQ(rows(std::string(kCases[20].sql) + " -- road"), "1|t1, 4|t4, 5|t5, 6|t6, 7|t7, 8|t8, 9|t9, 10|t10, 11|t11");
  EXPECT_EQ(select::keyed_join_fetch_count() - before, 2u);
  // The fixture's answers themselves, for the cases that pin the matching
  // rules: duplicates, NULL and absent keys, REAL keys, LEFT padding.
  EXPECT_EQ(rows("SELECT s.v, b.id, b.t FROM s LEFT JOIN big b ON b.id = s.k"),
            "a|3|t3, b|NULL|NULL, c|7|t7, d|3|t3, e|NULL|NULL, NULL|5|t5, f|NULL|NULL");
  EXPECT_EQ(rows("SELECT s.v, b.id FROM s JOIN big b ON b.id = s.r"), "a|3, e|400, NULL|5");
}

TEST_F(SqlKeyedJoin, LookupsSeeTheTransactionsOwnChanges) {
  run("BEGIN; UPDATE big SET t = 'changed' WHERE id = 3; DELETE FROM big WHERE id = 7;"
      "INSERT INTO big VALUES (9999, 1, 'new'); INSERT INTO s VALUES (8, 401, 1.0, '1', 'g');"
      "INSERT INTO e VALUES (3, 9999, 'supersedes');");
  expect_cases(" /* in transaction */", true);
  EXPECT_EQ(rows("SELECT s.v, b.t FROM s JOIN big b ON b.id = s.k"), "a|changed, d|changed, e|new, NULL|t5");
  run("ROLLBACK");
}

}  // namespace
}  // namespace orvanta::sql::session::test
