// Recursive WITH terms that join the item with a stored table on a key the
// table's primary key or an index serves probe the table per round instead
// of reading it whole: every statement gives the same rows, in the same
// order, and the same errors with the walk on and off, in a transaction that
// changed the tables, and after the file is opened again; EXPLAIN names the
// road.
#include <functional>
#include <string>
#include <vector>

#include "sql/select/subquery/cte_index_walk.h"
#include "sql_e2e_support.h"
#include "core/scratch_dir.h"

namespace orvanta::sql::session::test {
namespace {

struct CteWalkCase {
  std::string sql;
  bool walked;  // some round is answered by the walk
};

// Rows of no walk beside each table's shapes, so that every table is many
// times a round's working rows.
constexpr int kCteWalkFiller = 600;

// n: a chain 1..30 (1's parent NULL), a binary tree under 101 (63 nodes),
// a cycle 201 -> 202 -> 203 -> 201, siblings 301..305 under 1, filler with
// NULL or absent parents. nr: the chain with REAL parents, its root under
// 0.0. nt / nb: a chain of names whose parent is written upper-case, under
// NOCASE and binary collations; nx: nt's rows under a binary index. m: edges keyed by (src, kind). v: a version
// chain by primary key. tiny: a chain too small to probe.
std::string cte_walk_tables() {
  std::string sql =
      "CREATE TABLE n (id INTEGER PRIMARY KEY, parent INTEGER, kind TEXT, w REAL);"
      "CREATE INDEX n_parent ON n (parent);"
      "CREATE TABLE nr (id INTEGER PRIMARY KEY, parent REAL);"
      "CREATE INDEX nr_parent ON nr (parent);"
      "CREATE TABLE nt (name TEXT PRIMARY KEY, up TEXT COLLATE NOCASE);"
      "CREATE INDEX nt_up ON nt (up);"
      "CREATE TABLE nx (name TEXT PRIMARY KEY, up TEXT COLLATE NOCASE);"
      "CREATE INDEX nx_up ON nx (up COLLATE BINARY);"
      "CREATE TABLE nb (name TEXT PRIMARY KEY, up TEXT);"
      "CREATE INDEX nb_up ON nb (up);"
      "CREATE TABLE m (id INTEGER PRIMARY KEY, src INTEGER, kind TEXT, dst INTEGER);"
      "CREATE INDEX m_src_kind ON m (src, kind);"
      "CREATE TABLE v (id INTEGER PRIMARY KEY, next INTEGER, label TEXT);"
      "CREATE TABLE tiny (id INTEGER PRIMARY KEY, parent INTEGER);"
      "CREATE INDEX tiny_parent ON tiny (parent);";
  const auto values = [&](const std::string& table, const std::vector<std::string>& rows) {
    sql += "INSERT INTO " + table + " VALUES ";
    for (std::size_t i = 0; i < rows.size(); ++i) sql += (i ? ", (" : "(") + rows[i] + ")";
    sql += ";";
  };
  std::vector<std::string> n, nr, nt, nb, m, v, tiny;
  const auto kind = [](int id) { return std::string(id % 3 == 0 ? "'b'" : "'a'"); };
  for (int id = 1; id <= 30; ++id) {
    const std::string parent = id == 1 ? "NULL" : std::to_string(id - 1);
    n.push_back(std::to_string(id) + ", " + parent + ", " + kind(id) + ", " + std::to_string(id) + ".5");
    nr.push_back(std::to_string(id) + ", " + std::to_string(id - 1) + ".0");
    const std::string name = "'k" + std::to_string(id) + "'";
    const std::string up = id == 1 ? "NULL" : "'K" + std::to_string(id - 1) + "'";
    nt.push_back(name + ", " + up);
    nb.push_back(name + ", " + (id % 4 == 0 ? up : id == 1 ? "NULL" : "'k" + std::to_string(id - 1) + "'"));
    m.push_back(std::to_string(id) + ", " + std::to_string(id) + ", " + kind(id) + ", " + std::to_string(id + 1));
    v.push_back(std::to_string(id) + ", " + (id == 30 ? "NULL" : std::to_string(id + 1)) + ", 'v" +
                std::to_string(id) + "'");
    if (id <= 10) tiny.push_back(std::to_string(id) + ", " + parent);
  }
  for (int k = 1; k <= 63; ++k) {
    n.push_back(std::to_string(100 + k) + ", " + (k == 1 ? "NULL" : std::to_string(100 + k / 2)) + ", " + kind(k) +
                ", " + std::to_string(k) + ".25");
  }
  n.push_back("201, 203, 'a', 1.0");
  n.push_back("202, 201, 'b', 2.0");
  n.push_back("203, 202, 'a', 3.0");
  for (int id = 301; id <= 305; ++id) n.push_back(std::to_string(id) + ", 1, " + kind(id) + ", 0.5");
  for (int id = 1000; id < 1000 + kCteWalkFiller; ++id) {
    const std::string s = std::to_string(id);
    n.push_back(s + ", " + (id % 2 ? "NULL" : "-" + s) + ", 'f', NULL");
    nr.push_back(s + ", " + (id % 2 ? "NULL" : "-" + s + ".5"));
    nt.push_back("'f" + s + "', " + (id % 2 ? "NULL" : "'g" + s + "'"));
    nb.push_back("'f" + s + "', " + (id % 2 ? "NULL" : "'g" + s + "'"));
    m.push_back(s + ", " + (id % 2 ? "NULL" : "-" + s) + ", 'f', 0");
    v.push_back(s + ", NULL, 'f'");
  }
  values("n", n);
  values("nr", nr);
  values("nt", nt);
  values("nx", nt);
  values("nb", nb);
  values("m", m);
  values("v", v);
  values("tiny", tiny);
  return sql;
}

// `WITH RECURSIVE r(<columns>) AS (<anchor> UNION [ALL] <step>) <reader>`.
std::string cte_walk(const std::string& columns, const std::string& anchor, const std::string& step,
                 const std::string& reader = "SELECT * FROM r", bool all = true) {
  return "WITH RECURSIVE r(" + columns + ") AS (" + anchor + (all ? " UNION ALL " : " UNION ") + step + ") " +
         reader;
}

std::vector<CteWalkCase> cte_walk_cases() {
  const std::string chain = "SELECT 1, 0";
  return {
      // Both join orders, chains, a tree, siblings under one key.
      {cte_walk("id, d", chain, "SELECT n.id, r.d + 1 FROM n JOIN r ON n.parent = r.id"), true},
      {cte_walk("id, d", chain, "SELECT n.id, r.d + 1 FROM r JOIN n ON r.id = n.parent"), true},
      {cte_walk("id, d", "SELECT 101, 0", "SELECT n.id, r.d + 1 FROM n JOIN r ON n.parent = r.id"), true},
      {cte_walk("id, d", "SELECT 101, 0", "SELECT n.id, r.d + 1 FROM r JOIN n ON n.parent = r.id"), true},
      {cte_walk("id, d", "SELECT 101, 0", "SELECT c.id, p.d + 1 FROM n AS c JOIN r AS p ON c.parent = p.id",
            "SELECT count(*), max(d), sum(id) FROM r"),
       true},
      // A cycle: UNION stops it, UNION ALL a depth bound in WHERE or ON.
      {cte_walk("id", "SELECT 201", "SELECT n.id FROM n JOIN r ON n.parent = r.id", "SELECT * FROM r", false), true},
      {cte_walk("id, d", "SELECT 201, 0", "SELECT n.id, r.d + 1 FROM n JOIN r ON n.parent = r.id WHERE r.d < 12"),
       true},
      {cte_walk("id, d", "SELECT 201, 0", "SELECT n.id, r.d + 1 FROM r JOIN n ON n.parent = r.id AND r.d < 7"), true},
      // Keys in WHERE, conditions on the table in WHERE and ON.
      {cte_walk("id, d", chain, "SELECT n.id, r.d + 1 FROM n, r WHERE n.parent = r.id AND n.kind = 'a'"), true},
      {cte_walk("id, d", chain,
                "SELECT n.id, r.d + 1 FROM n JOIN r ON n.parent = r.id WHERE n.kind <> 'b' OR n.id < 9"),
       true},
      {cte_walk("id, w", "SELECT 101, 0.0", "SELECT n.id, n.w + r.w FROM n JOIN r ON n.parent = r.id AND n.w > 2"),
       true},
      // NULL keys in the working rows, from the anchor and from a round.
      {cte_walk("id, d", "SELECT 1, 0 UNION ALL SELECT NULL, 0",
            "SELECT CASE WHEN n.id = 5 THEN NULL ELSE n.id END, r.d + 1 FROM n JOIN r ON n.parent = r.id"),
       true},
      // REAL keys against an INTEGER column (1.0 = 1); INTEGER keys against
      // a REAL column. A fractional key against an INTEGER column and a zero
      // against a REAL one have no exact key: such a round takes the
      // general road.
      {cte_walk("id, d", "SELECT 1.0, 0", "SELECT n.id * 1.0, r.d + 1 FROM n JOIN r ON n.parent = r.id"), true},
      {cte_walk("id, d", "SELECT 1.5, 0", "SELECT n.id, r.d + 1 FROM n JOIN r ON n.parent = r.id"), false},
      {cte_walk("id, d", chain, "SELECT nr.id, r.d + 1 FROM nr JOIN r ON nr.parent = r.id"), true},
      {cte_walk("id, d", "SELECT 0, 0", "SELECT nr.id, r.d + 1 FROM r JOIN nr ON nr.parent = r.id"), true},
      // TEXT keys: the NOCASE index finds 'K1' for 'k1'; under binary the
      // chain breaks where the parent is written upper-case (the binary
      // column decides the pair's collation); a binary index on a NOCASE
      // column takes the general road.
      {cte_walk("name, d", "SELECT 'k1', 0", "SELECT nt.name, r.d + 1 FROM nt JOIN r ON nt.up = r.name"), true},
      {cte_walk("name, d", "SELECT 'k1', 0", "SELECT nb.name, r.d + 1 FROM r JOIN nb ON nb.up = r.name"), true},
      {cte_walk("name, d", "SELECT 'K1' COLLATE NOCASE, 0", "SELECT nb.name, r.d + 1 FROM nb JOIN r ON nb.up = r.name"),
       true},
      {cte_walk("name, d", "SELECT 'k1', 0", "SELECT nx.name, r.d + 1 FROM nx JOIN r ON nx.up = r.name"), false},
      // A multi-column index led by the key; the primary key either way.
      {cte_walk("id, k", "SELECT 1, 'a'",
                "SELECT m.dst, m.kind FROM m JOIN r ON m.src = r.id WHERE m.kind = 'a' OR r.id < 6"),
       true},
      {cte_walk("id, next", "SELECT 1, 2", "SELECT v.id, v.next FROM r JOIN v ON v.id = r.next"), true},
      {cte_walk("id, next", "SELECT 1, 2", "SELECT v.id, v.next FROM v JOIN r ON v.id = r.next"), true},
      // Readers that stop the rounds early.
      {cte_walk("id, d", chain, "SELECT n.id, r.d + 1 FROM n JOIN r ON n.parent = r.id", "SELECT id FROM r LIMIT 4"),
       true},
      {cte_walk("id, d", "SELECT 101, 0", "SELECT n.id, r.d + 1 FROM n JOIN r ON n.parent = r.id",
            "SELECT id, d FROM r WHERE d = 3 LIMIT 3"),
       true},
      // Errors the rounds meet, and names that do not resolve.
      {cte_walk("id, d", chain, "SELECT n.id, 10 / (r.d - 3) FROM n JOIN r ON n.parent = r.id"), true},
      {cte_walk("id, d", chain, "SELECT n.idd, r.d + 1 FROM n JOIN r ON n.parent = r.id"), false},
      {cte_walk("id, d", "SELECT 99999, 0", "SELECT n.idd, r.d + 1 FROM n JOIN r ON n.parent = r.id"), false},
      // Shapes the walk does not take.
      {cte_walk("id, d", chain, "SELECT DISTINCT n.id, r.d + 1 FROM n JOIN r ON n.parent = r.id"), false},
      {cte_walk("id, d", chain, "SELECT n.id, r.d + 1 FROM n LEFT JOIN r ON n.parent = r.id WHERE r.id IS NOT NULL"),
       false},
      {cte_walk("id, d", chain, "SELECT tiny.id, r.d + 1 FROM tiny JOIN r ON tiny.parent = r.id"), false},
      {cte_walk("id, d", chain, "SELECT n.id, r.d + 1 FROM n JOIN r ON n.parent + 0 = r.id"), false},
  };
}

class SqlCteWalk : public SqlE2e {
 protected:
  void TearDown() override { select::set_cte_index_walk_enabled(true); }

  // Every case the same both ways (a suffix keeps each text new, so no
  // cached result answers), and walked where it should be.
  static void expect_cases(const std::function<std::string(const std::string&)>& answer, const std::string& suffix) {
    for (const CteWalkCase& c : cte_walk_cases()) {
      select::set_cte_index_walk_enabled(false);
      const std::string general = answer(c.sql + " -- general" + suffix);
      select::set_cte_index_walk_enabled(true);
      const std::size_t before = select::cte_index_walk_rounds();
      EXPECT_EQ(answer(c.sql + " -- walked" + suffix), general) << c.sql;
      EXPECT_EQ(select::cte_index_walk_rounds() > before, c.walked) << c.sql;
    }
  }
};

TEST_F(SqlCteWalk, WalkGivesTheGeneralRoadsRowsOrderAndErrors) {
  run(cte_walk_tables());
  expect_cases([&](const std::string& sql) { return rows(sql); }, "");
  // The answers themselves for the cases that pin the matching rules.
  EXPECT_EQ(rows(cte_walk_cases()[0].sql),
            "1|0, 2|1, 301|1, 302|1, 303|1, 304|1, 305|1, 3|2, 4|3, 5|4, 6|5, 7|6, 8|7, 9|8, "
            "10|9, 11|10, 12|11, 13|12, 14|13, 15|14, 16|15, 17|16, 18|17, 19|18, 20|19, "
            "21|20, 22|21, 23|22, 24|23, 25|24, 26|25, 27|26, 28|27, 29|28, 30|29");
  EXPECT_EQ(rows(cte_walk_cases()[4].sql), "63|5|8316");
  EXPECT_EQ(rows(cte_walk_cases()[5].sql), "201, 202, 203");
  EXPECT_EQ(rows(cte_walk_cases()[13].sql), "1.5|0");
  EXPECT_EQ(rows(cte_walk("name, d", "SELECT 'k1', 0", "SELECT nt.name, r.d + 1 FROM nt JOIN r ON nt.up = r.name",
                      "SELECT count(*), max(d) FROM r")),
            "30|29");
  EXPECT_EQ(rows(cte_walk_cases()[17].sql), "k1|0, k2|1, k3|2");
}

TEST_F(SqlCteWalk, WalkReadsTheRowsItReachesNotTheTable) {
  run(cte_walk_tables());
  const std::string sql = cte_walk_cases()[0].sql;
  select::set_cte_index_walk_enabled(false);
  const std::uint64_t general = read_bytes_charged(sql + " -- general");
  select::set_cte_index_walk_enabled(true);
  const std::uint64_t walked = read_bytes_charged(sql + " -- walked");
  const std::uint64_t table = read_bytes_charged("SELECT * FROM n");
  // 35 rows of 700, against the table once per round.
  EXPECT_LT(walked * 10, table) << walked;
  EXPECT_GT(general, table * 25) << general;
}

TEST_F(SqlCteWalk, WalkSeesTheTransactionsOwnChanges) {
  run(cte_walk_tables());
  run("BEGIN; UPDATE n SET parent = 20 WHERE id = 301; DELETE FROM n WHERE id = 7;"
      "INSERT INTO n VALUES (7000, 30, 'a', 1.0), (7001, 7000, 'b', 2.0); UPDATE nt SET up = 'k3' WHERE name = 'k9';"
      "DELETE FROM v WHERE id = 12; INSERT INTO m VALUES (7002, 3, 'a', 101);");
  expect_cases([&](const std::string& sql) { return rows(sql); }, " /* in transaction */");
  EXPECT_EQ(rows(cte_walk("id, d", "SELECT 8, 0", "SELECT n.id, r.d + 1 FROM n JOIN r ON n.parent = r.id",
                      "SELECT id, d FROM r WHERE d > 20 OR id = 301")),
            "301|13, 29|21, 30|22, 7000|23, 7001|24");
  run("ROLLBACK");
}

TEST_F(SqlCteWalk, WalkAfterTheFileIsOpenedAgain) {
  orvanta::testing::ScratchDir dir;
  const std::string path = dir.file("walk.db");
  {
    auto db = file_db(path, true);
    Connection c = connect(db);
    ASSERT_FALSE(c.execute_script(cte_walk_tables()).error);
  }
  auto db = file_db(path, false);
  Connection c = connect(db);
  expect_cases(
      [&](const std::string& sql) {
        auto result = c.query(sql);
        if (!result) return result.error().message();
        std::string text;
        for (std::size_t i = 0; i < result->rows.size(); ++i) text += (i ? ", " : "") + row_text(result->rows[i]);
        return text;
      },
      " /* reopened */");
}

TEST_F(SqlCteWalk, ExplainNamesTheWalk) {
  run(cte_walk_tables());
  const SqlCase explained[] = {
      {"EXPLAIN WITH RECURSIVE r(id) AS (SELECT 1 UNION ALL SELECT n.id FROM n JOIN r ON n.parent = r.id) "
       "SELECT * FROM r",
       "WITH r AS,   UNION ALL,     CONSTANT ROW,     SEARCH TABLE n USING INDEX n_parent (parent = ?) of 701 rows, "
       "    SCAN CTE r,     INDEX NESTED LOOP, SCAN CTE r"},
      {"EXPLAIN WITH RECURSIVE r(id, next) AS (SELECT 1, 2 UNION SELECT x.id, x.next FROM r JOIN v AS x "
       "ON x.id = r.next) SELECT * FROM r",
       "WITH r AS,   UNION,     CONSTANT ROW,     SCAN CTE r,     SEARCH TABLE v AS x USING PRIMARY KEY (id = ?) of "
       "630 rows,     INDEX NESTED LOOP, SCAN CTE r"},
      {"EXPLAIN WITH RECURSIVE r(id) AS (SELECT 1 UNION ALL SELECT m.dst FROM m, r WHERE m.src = r.id) "
       "SELECT * FROM r",
       "WITH r AS,   UNION ALL,     CONSTANT ROW,     SEARCH TABLE m USING INDEX m_src_kind (src = ?) of 630 rows, "
       "    SCAN CTE r,     INDEX NESTED LOOP, SCAN CTE r"},
      // No index on the key: the step shows as before.
      {"EXPLAIN WITH RECURSIVE r(id) AS (SELECT 1 UNION ALL SELECT n.id FROM n JOIN r ON n.w = r.id) "
       "SELECT * FROM r",
       "WITH r AS,   UNION ALL,     CONSTANT ROW,     SCAN TABLE n rows=701,     SCAN CTE r,     NESTED LOOP, "
       "SCAN CTE r"},
  };
  for (const SqlCase& c : explained) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace orvanta::sql::session::test
