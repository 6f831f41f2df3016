// ORDER BY over the primary key answered by the scan's own key order: each
// statement against the same statement whose ORDER BY items are wrapped in
// COALESCE (same order, but no longer a bare key column, so the rows are
// sorted), on the snapshot and inside BEGIN over uncommitted rows; and the
// early stop of a key range under LIMIT, seen in EXPLAIN ANALYZE's count.
#include <fmt/core.h>

#include <algorithm>
#include <regex>

#include "common/cancel_token.h"
#include "common/read_budget.h"
#include "sql/session/read_budget_scope.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// The sorting twin of a statement: in every ORDER BY clause, each item that
// starts with a bare name gets that name wrapped in COALESCE(name, name).
std::string sorting_twin(std::string sql) {
  static const std::regex bare(R"((^|, )([a-z][a-z0-9_.]*))");
  for (std::size_t at = sql.find("ORDER BY "); at != std::string::npos; at = sql.find("ORDER BY ", at + 1)) {
    const std::size_t begin = at + 9;
    const std::size_t end = std::min({sql.find(" LIMIT", begin), sql.find(')', begin), sql.size()});
    const std::string wrapped = std::regex_replace(sql.substr(begin, end - begin), bare, "$1COALESCE($2, $2)");
    sql = sql.substr(0, begin) + wrapped + sql.substr(end);
  }
  return sql;
}

class KeyOrderScan : public SqlE2e {
 protected:
  KeyOrderScan() {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, s TEXT);"
        "CREATE INDEX t_g ON t (g, id);"
        "CREATE TABLE c (a TEXT, b INTEGER, v INTEGER, PRIMARY KEY (a, b));"
        "CREATE TABLE n (k TEXT COLLATE NOCASE PRIMARY KEY, v INTEGER);"
        "CREATE TABLE r (x REAL PRIMARY KEY, v INTEGER);"
        "CREATE TABLE u (id INTEGER PRIMARY KEY, w TEXT);"
        "CREATE TABLE a (id INTEGER PRIMARY KEY, region INTEGER, kind TEXT, expires INTEGER);"
        "CREATE INDEX a_rk ON a (region, kind)");
    std::string script;
    // Keys inserted out of order so that insertion order is not key order.
    for (int i = 0; i < 300; ++i) {
      const int id = (i * 173) % 300 + 1;
      script += fmt::format("INSERT INTO t VALUES ({}, {}, 's{}');", id, id % 7, (id * 31) % 97);
      script += fmt::format("INSERT INTO c VALUES ('k{}', {}, {});", (id * 13) % 17, (id * 7) % 50 - 25, id);
      script += fmt::format("INSERT INTO a VALUES ({}, {}, 'k{}', {});", id, id % 3, id % 4,
                            id % 5 == 0 ? "NULL" : std::to_string(id % 11));
      if (id % 3 == 0) script += fmt::format("INSERT INTO u VALUES ({}, 'w{}');", id, id);
    }
    for (const char* k : {"b", "A", "_x", "Zed", "apple", "Mango", "", "é"}) {
      script += fmt::format("INSERT INTO n VALUES ('{}', 1);", k);
    }
    script += "INSERT INTO r VALUES (1.5, 1), (-0.0, 2), (0.5, 3), (-7.25, 4), (1e300, 5), (-1e-300, 6)";
    run(script);
  }

  void expect_same_as_sorting(const std::vector<std::string>& statements) {
    for (const std::string& sql : statements) {
      const std::string twin = sorting_twin(sql);
      ASSERT_NE(twin, sql) << "no ORDER BY item to wrap in: " << sql;
      EXPECT_EQ(rows(sql), rows(twin)) << sql << "\n twin: " << twin;
    }
  }

  std::uint64_t scanned(const std::string& sql) {
    const std::string plan = rows("EXPLAIN ANALYZE " + sql);
    const std::size_t at = plan.find("scanned=");
    if (at == std::string::npos) return UINT64_MAX;
    return std::stoull(plan.substr(at + 8));
  }
};

const std::vector<std::string> kKeyOrderStatements = {
    // INTEGER PRIMARY KEY: whole table, ranges, LIMIT/OFFSET, residual filters.
    "SELECT * FROM t ORDER BY id",
    "SELECT id, s FROM t WHERE id > 250 ORDER BY id",
    "SELECT id, s FROM t WHERE id >= 20 AND id < 90 ORDER BY id LIMIT 7 OFFSET 3",
    "SELECT id FROM t WHERE id BETWEEN 40 AND 60 ORDER BY id ASC NULLS LAST LIMIT 5",
    "SELECT id FROM t WHERE id < 40 ORDER BY id NULLS FIRST LIMIT 100",
    "SELECT id, s FROM t WHERE id > 10 AND s LIKE 's1%' ORDER BY id LIMIT 4",
    "SELECT id, s FROM t WHERE s > 's5' ORDER BY id LIMIT 6 OFFSET 2",
    "SELECT id, g FROM t WHERE id = 77 ORDER BY id",
    "SELECT id FROM t WHERE id > 1000 ORDER BY id",
    "SELECT id FROM t WHERE id > 295 ORDER BY id LIMIT 10 OFFSET 3",
    // The key column not projected.
    "SELECT s FROM t WHERE id > 5 ORDER BY id LIMIT 3",
    // An index walk whose entries follow the key: equality prefix, then id.
    "SELECT g, id FROM t WHERE g = 2 AND id > 30 ORDER BY id LIMIT 4",
    "SELECT g, id FROM t WHERE g = 3 ORDER BY id",
    // Not served (the rows are sorted either way): DESC, a non-key column,
    // DISTINCT, aggregates, a window.
    "SELECT id, g FROM t WHERE id > 100 ORDER BY g, id LIMIT 5",
    "SELECT DISTINCT id FROM t WHERE id > 200 ORDER BY id LIMIT 3",
    "SELECT g, COUNT(*) FROM t WHERE id > 3 GROUP BY g ORDER BY g",
    "SELECT id, ROW_NUMBER() OVER (ORDER BY s) FROM t WHERE id < 20 ORDER BY id",
    // Composite TEXT + INTEGER key: the whole key, its leading part (ties
    // keep key order), a key prefix lookup, and orders that are not the key's.
    "SELECT * FROM c ORDER BY a, b",
    "SELECT a, b FROM c ORDER BY a LIMIT 9 OFFSET 4",
    "SELECT a, b, v FROM c WHERE a = 'k3' ORDER BY a, b LIMIT 5",
    "SELECT a, b FROM c WHERE v > 100 ORDER BY a, b LIMIT 8",
    "SELECT a, b FROM c ORDER BY b, a LIMIT 6",
    "SELECT a, b FROM c ORDER BY a DESC, b LIMIT 6",
    // A REAL key with -0.0.
    "SELECT x, v FROM r ORDER BY x",
    "SELECT x FROM r WHERE x > -1.0 ORDER BY x LIMIT 3",
    // Beneath joins, derived tables and IN.
    "SELECT q.id, u.w FROM (SELECT id FROM t WHERE id > 10 ORDER BY id LIMIT 12) q JOIN u ON u.id = q.id",
    "SELECT * FROM (SELECT id, s FROM t WHERE id > 100 ORDER BY id LIMIT 4) q",
    "SELECT w FROM u WHERE id IN (SELECT id FROM t WHERE id > 50 ORDER BY id LIMIT 9) ORDER BY id",
};

TEST_F(KeyOrderScan, RowsMatchTheSortingRoad) {
  expect_same_as_sorting(kKeyOrderStatements);
  // The first rows in key order, spelt out once.
  EXPECT_EQ(rows("SELECT id FROM t WHERE id > 295 ORDER BY id"), "296, 297, 298, 299, 300");
  EXPECT_EQ(rows("SELECT a, b FROM c WHERE a = 'k1' ORDER BY a, b LIMIT 2"), "k1|-24, k1|-21");
  // A NOCASE key sorts under its collation, not in its key bytes' order.
  EXPECT_EQ(rows("SELECT k FROM n ORDER BY k"), rows("SELECT k FROM n ORDER BY k COLLATE NOCASE"));
  EXPECT_EQ(rows("SELECT k FROM n WHERE k > 'a' ORDER BY k"), "apple, b, Mango, Zed, é");
  // Through an alias and by position.
  EXPECT_EQ(rows("SELECT id AS key, s FROM t WHERE id > 5 ORDER BY key LIMIT 3"),
            rows("SELECT id AS key, s FROM t WHERE id > 5 ORDER BY COALESCE(id, id) LIMIT 3"));
  EXPECT_EQ(rows("SELECT id FROM t WHERE id > 5 ORDER BY 1 LIMIT 3"), "6, 7, 8");
  // An alias that shadows the key column orders by what it names.
  EXPECT_EQ(rows("SELECT s AS id FROM t WHERE id > 280 ORDER BY id"),
            rows("SELECT s AS id FROM t WHERE id > 280 ORDER BY COALESCE(s, s)"));
}

TEST_F(KeyOrderScan, UncommittedRowsInsideBeginMatchTheSortingRoad) {
  run("BEGIN; INSERT INTO t VALUES (1000, 1, 'new'), (0, 2, 'low'); DELETE FROM t WHERE id BETWEEN 50 AND 60;"
      "INSERT INTO c VALUES ('k0', 99, 1), ('a', 0, 2)");
  expect_same_as_sorting(kKeyOrderStatements);
  EXPECT_EQ(rows("SELECT id FROM t WHERE id >= 48 ORDER BY id LIMIT 4"), "48, 49, 61, 62");
  run("ROLLBACK");
}

TEST_F(KeyOrderScan, AscendingKeyRangeStopsAtLimit) {
  EXPECT_LE(scanned("SELECT id, s FROM t WHERE id > 100 ORDER BY id LIMIT 5"), 6u);
  EXPECT_LE(scanned("SELECT id, s FROM t WHERE id > 100 ORDER BY id LIMIT 5 OFFSET 10"), 16u);
  EXPECT_LE(scanned("SELECT g, id FROM t WHERE g = 2 AND id > 30 ORDER BY id LIMIT 4"), 40u);
  const std::vector<Value> params{Value::integer(100), Value::integer(5)};
  EXPECT_EQ(rows("SELECT id FROM t WHERE id > $1 ORDER BY id LIMIT $2", params), "101, 102, 103, 104, 105");
}

// ORDER BY the key descending: walked backward where the path allows it,
// each statement against its sorting twin.
const std::vector<std::string> kDescendingStatements = {
    "SELECT * FROM t ORDER BY id DESC",
    "SELECT id FROM t ORDER BY id DESC LIMIT 5",
    "SELECT id, s FROM t ORDER BY id DESC LIMIT 4 OFFSET 7",
    "SELECT id FROM t ORDER BY id DESC LIMIT 0",
    "SELECT id FROM t ORDER BY id DESC NULLS LAST LIMIT 3 OFFSET 500",
    // Filters passing few rows, key ranges and lookups.
    "SELECT id, s FROM t WHERE s = 's3' ORDER BY id DESC LIMIT 2",
    "SELECT id FROM t WHERE s = 'none' ORDER BY id DESC LIMIT 2",
    "SELECT id FROM t WHERE id > 100 ORDER BY id DESC LIMIT 5",
    "SELECT id FROM t WHERE id < 40 ORDER BY id DESC LIMIT 5 OFFSET 2",
    "SELECT id FROM t WHERE id BETWEEN 40 AND 60 AND s > 's4' ORDER BY id DESC",
    "SELECT id FROM t WHERE id > 60 AND id < 40 ORDER BY id DESC LIMIT 3",
    "SELECT id FROM t WHERE id = 77 ORDER BY id DESC",
    "SELECT id FROM t WHERE id IN (5, 90, 17) ORDER BY id DESC LIMIT 2",
    // Index prefix walks: (g, id), and (region, kind) continued by the key.
    "SELECT g, id FROM t WHERE g = 3 ORDER BY id DESC LIMIT 4",
    "SELECT g, id FROM t WHERE g = 2 AND id > 30 ORDER BY id DESC LIMIT 4",
    "SELECT id, expires FROM a WHERE region = 1 AND kind = 'k2' ORDER BY id DESC LIMIT 1",
    "SELECT id FROM a WHERE region = 2 AND kind = 'k1' AND (expires IS NULL OR expires > 6) ORDER BY id DESC LIMIT 3",
    "SELECT id FROM a WHERE region = 0 AND kind = 'k3' AND expires IS NULL ORDER BY id DESC",
    "SELECT id FROM a WHERE region = 9 AND kind = 'k1' ORDER BY id DESC LIMIT 1",
    "SELECT id FROM a WHERE region = 1 ORDER BY id DESC LIMIT 6 OFFSET 1",
    "SELECT id, expires FROM a WHERE expires > 8 ORDER BY id DESC LIMIT 5",
    // Left to the sorting road: composite, REAL and NOCASE keys, a second item.
    "SELECT a, b FROM c ORDER BY a DESC LIMIT 6",
    "SELECT x FROM r ORDER BY x DESC",
    "SELECT id, g FROM t WHERE id > 250 ORDER BY id DESC, g",
};

TEST_F(KeyOrderScan, DescendingRowsMatchTheSortingRoad) {
  expect_same_as_sorting(kDescendingStatements);
  EXPECT_EQ(rows("SELECT id FROM t WHERE id > 100 ORDER BY id DESC LIMIT 3"), "300, 299, 298");
  run("BEGIN; INSERT INTO t VALUES (1000, 3, 'new'), (0, 2, 'low'); DELETE FROM t WHERE id > 290;"
      "UPDATE t SET s = 's3' WHERE id = 17; DELETE FROM a WHERE id % 2 = 0;"
      "INSERT INTO a VALUES (2000, 1, 'k2', NULL)");
  expect_same_as_sorting(kDescendingStatements);
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id DESC LIMIT 3"), "290, 289, 288");
  EXPECT_EQ(rows("SELECT id FROM a WHERE region = 1 AND kind = 'k2' ORDER BY id DESC LIMIT 1"), "2000");
  run("ROLLBACK");
}

// The backward walk stops once LIMIT plus OFFSET rows passed WHERE: fewer
// entries read, on the snapshot and inside BEGIN over uncommitted rows at
// the top of the key range, and a read budget charged only for them.
TEST_F(KeyOrderScan, DescendingWalkStopsAtLimit) {
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "inside BEGIN" : "snapshot");
    if (inside) run("BEGIN; DELETE FROM t WHERE id > 296; INSERT INTO t VALUES (1000, 3, 'new'), (999, 4, 'new')");
    EXPECT_LE(scanned("SELECT id FROM t ORDER BY id DESC LIMIT 5"), 6u);
    EXPECT_LE(scanned("SELECT id FROM t WHERE id < 200 ORDER BY id DESC LIMIT 5 OFFSET 3"), 120u);
  }
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id DESC LIMIT 4"), "1000, 999, 296, 295");
  run("ROLLBACK");
  auto charged = [&](std::string_view sql) { return read_bytes_charged(sql); };
  const std::uint64_t last = charged("SELECT s FROM t WHERE id = 300");
  EXPECT_EQ(charged("SELECT s FROM t ORDER BY id DESC LIMIT 1"), last);
  EXPECT_GT(charged("SELECT s FROM t ORDER BY COALESCE(id, id) DESC LIMIT 1"), 100 * last);
}

TEST_F(KeyOrderScan, CancelledDescendingWalkFailsAsTheSortingRoad) {
  auto token = std::make_shared<CancelToken>();
  token->trip();
  db_->set_cancel_token(token);
  for (const char* sql : {"SELECT id FROM t ORDER BY id DESC LIMIT 5", "SELECT id FROM t ORDER BY COALESCE(id, id) DESC LIMIT 5",
                          "SELECT id FROM a WHERE region = 1 AND kind = 'k2' ORDER BY id DESC LIMIT 1"}) {
    auto result = connection_.query(sql);
    ASSERT_FALSE(result) << sql;
    EXPECT_EQ(result.error().message(), "storage error: the operation was cancelled") << sql;
  }
  db_->set_cancel_token(nullptr);
}

// A tree several levels deep: the backward walk crosses leaves and branch
// pages, over rows deleted in a stretch (emptied leaves included).
TEST_F(KeyOrderScan, DescendingWalkCrossesLeavesAndBranches) {
  run("CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT);"
      "INSERT INTO big WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 9000) "
      "SELECT i, 'value-' || i FROM s;"
      "INSERT INTO big WITH RECURSIVE s(i) AS (SELECT 9001 UNION ALL SELECT i + 1 FROM s WHERE i < 18000) "
      "SELECT i, 'value-' || i FROM s;"
      "DELETE FROM big WHERE id BETWEEN 5000 AND 15000");
  expect_same_as_sorting({"SELECT id FROM big ORDER BY id DESC",
                          "SELECT id, v FROM big WHERE id < 15500 ORDER BY id DESC LIMIT 700",
                          "SELECT id FROM big WHERE id <= 15000 ORDER BY id DESC LIMIT 2 OFFSET 1",
                          "SELECT id FROM big WHERE v LIKE '%77' ORDER BY id DESC LIMIT 40"});
  EXPECT_EQ(rows("SELECT id FROM big WHERE id < 15001 ORDER BY id DESC LIMIT 3"), "4999, 4998, 4997");
  // The same over the write transaction's own pages: another stretch
  // deleted and rows added at both ends, uncommitted.
  run("BEGIN; DELETE FROM big WHERE id BETWEEN 1000 AND 4000;"
      "INSERT INTO big WITH RECURSIVE s(i) AS (SELECT 18001 UNION ALL SELECT i + 1 FROM s WHERE i < 19000) "
      "SELECT i, 'new-' || i FROM s; INSERT INTO big VALUES (-5, 'low')");
  expect_same_as_sorting({"SELECT id FROM big ORDER BY id DESC",
                          "SELECT id, v FROM big WHERE id < 15500 ORDER BY id DESC LIMIT 700",
                          "SELECT id FROM big WHERE id <= 4500 ORDER BY id DESC LIMIT 2 OFFSET 1",
                          "SELECT id FROM big WHERE v LIKE '%77' ORDER BY id DESC LIMIT 40"});
  EXPECT_EQ(rows("SELECT id FROM big WHERE id < 4002 ORDER BY id DESC LIMIT 3"), "4001, 999, 998");
  run("ROLLBACK");
}

}  // namespace
}  // namespace orvanta::sql::session::test
