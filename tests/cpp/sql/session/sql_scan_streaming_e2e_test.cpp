// One-table SELECTs whose scan decodes only the columns the statement reads,
// and ORDER BY ... LIMIT answered from a bounded buffer as the scan streams:
// each answer is checked against the same statement over rows decoded whole
// (a twin table with a VIRTUAL column, which keeps every column decoded) or
// ordered by a key the streaming road does not take (abs() of a key that is
// never negative), over more rows than one buffer holds, with ties across
// buffers.
#include <gtest/gtest.h>

#include <string>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

class SqlScanStreaming : public SqlE2e {
 protected:
  void SetUp() override {
    for (const char* name : {"t", "tv"}) {
      std::string ddl = std::string("CREATE TABLE ") + name +
                        " (id INTEGER PRIMARY KEY, g INTEGER, k INTEGER, n INTEGER, c TEXT COLLATE NOCASE, b BLOB";
      if (std::string(name) == "tv") ddl += ", x INTEGER GENERATED ALWAYS AS (k + 1) VIRTUAL";
      run(ddl + ")");
      // 10,000 rows: k repeats every 100 rows (ties in every buffer), n is
      // NULL on every 13th row, c differs in case only between some rows.
      run(std::string("INSERT INTO ") + name +
          " (id, g, k, n, c, b) WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 10000)"
          " SELECT i, i % 7, (i * 37) % 100,"
          " CASE WHEN i % 13 = 0 THEN NULL ELSE (i * 7919) % 1000 END,"
          " CASE WHEN i % 3 = 0 THEN 'v' || ((i * 11) % 50) ELSE 'V' || ((i * 11) % 50) END,"
          " CAST('ab' AS BLOB) FROM s");
    }
  }
};

TEST_F(SqlScanStreaming, AggregatesOverReadColumnsMatchWholeRows) {
  for (const char* shape : {
           "SELECT sum(k), count(n), min(c), max(n) FROM @T",
           "SELECT g, count(*), sum(k), max(c) FROM @T GROUP BY g ORDER BY g",
           "SELECT g AS grp, avg(n) FROM @T WHERE k > 50 GROUP BY grp HAVING sum(id) > 0 ORDER BY 1",
           "SELECT count(*) FILTER (WHERE n > 500), sum(k) FILTER (WHERE c = 'v3') FROM @T",
           "SELECT k, count(DISTINCT c) FROM @T GROUP BY k HAVING max(n) < 990 ORDER BY k DESC LIMIT 4",
           "SELECT DISTINCT g, k % 3 FROM @T WHERE n IS NULL ORDER BY g, 2",
           "SELECT @T.k + g FROM @T WHERE id BETWEEN 20 AND 25",
       }) {
    std::string pruned = shape, whole = shape;
    for (std::size_t at; (at = pruned.find("@T")) != std::string::npos;) pruned.replace(at, 2, "t");
    for (std::size_t at; (at = whole.find("@T")) != std::string::npos;) whole.replace(at, 2, "tv");
    const std::string expected = rows(whole);
    EXPECT_FALSE(expected.empty()) << whole;
    EXPECT_EQ(rows(pruned), expected) << pruned;
  }
  EXPECT_EQ(rows("SELECT sum(nope) FROM t"), rows("SELECT sum(nope) FROM tv"));
}

TEST_F(SqlScanStreaming, FoldedGroupsMatchCollectedRows) {
  // The same statement over a derived table (kept whole by its LIMIT) runs the grouped road over
  // collected rows; over the table it folds as the scan streams.
  for (const char* shape : {
           "SELECT sum(k), avg(n), count(n), count(*), min(c), max(c) FROM @T",
           "SELECT g, count(*), sum(k), max(c), min(n) FROM @T GROUP BY g",
           "SELECT k % 10 AS m, json_agg(id) FILTER (WHERE id < 300), count(*) FILTER (WHERE n > 500) FROM @T"
           " GROUP BY m HAVING count(*) > 2 ORDER BY sum(n) DESC LIMIT 4 OFFSET 1",
           "SELECT DISTINCT g % 2, count(*) > 1000 FROM @T GROUP BY g ORDER BY 1",
           "SELECT c, id, count(*) FROM @T GROUP BY c ORDER BY c LIMIT 5",
           "SELECT n, count(*) FROM @T WHERE g = 1 GROUP BY n ORDER BY 2 DESC, 1 NULLS FIRST LIMIT 3",
           "SELECT count(*), sum(k), max(c), id FROM @T WHERE id < 0",
           "SELECT g, count(*) FROM @T WHERE id < 0 GROUP BY g",
           "SELECT sum(k / (id - 5000)) FILTER (WHERE CAST(CASE WHEN id = 9000 THEN 'x' ELSE '1' END AS INTEGER) > 0)"
           " FROM @T",
           "SELECT g, sum(CASE WHEN id = 9001 THEN 'x' ELSE k END) FROM @T GROUP BY g",
           "SELECT g, 10 / (g - 3), sum(k / (id - 7)) FROM @T GROUP BY g",
           "SELECT g FROM @T GROUP BY 3",
           "SELECT g, count(nope) FROM @T GROUP BY g",
       }) {
    std::string folded = shape, collected = shape;
    collected.replace(collected.find("@T"), 2, "(SELECT * FROM t LIMIT 100000) AS c");
    folded.replace(folded.find("@T"), 2, "t");
    EXPECT_EQ(rows(folded), rows(collected)) << folded;
  }
}

TEST_F(SqlScanStreaming, TopKAcrossBuffersMatchesTheFullSort) {
  const std::vector<std::pair<const char*, const char*>> pairs = {
      {"SELECT id, k FROM t ORDER BY k LIMIT 7", "SELECT id, k FROM t ORDER BY abs(k) LIMIT 7"},
      {"SELECT id FROM t ORDER BY k DESC LIMIT 5 OFFSET 3", "SELECT id FROM t ORDER BY abs(k) DESC LIMIT 5 OFFSET 3"},
      {"SELECT id, n FROM t ORDER BY n, k DESC LIMIT 30", "SELECT id, n FROM t ORDER BY abs(n), abs(k) DESC LIMIT 30"},
      {"SELECT id, n FROM t ORDER BY n DESC NULLS FIRST LIMIT 12",
       "SELECT id, n FROM t ORDER BY abs(n) DESC NULLS FIRST LIMIT 12"},
      {"SELECT id FROM t WHERE g = 2 ORDER BY k LIMIT 9 OFFSET 600",
       "SELECT id FROM t WHERE g = 2 ORDER BY abs(k) LIMIT 9 OFFSET 600"},
      {"SELECT id, k FROM t ORDER BY k LIMIT 5000 OFFSET 4990", "SELECT id, k FROM t ORDER BY abs(k) LIMIT 5000 OFFSET 4990"},
  };
  for (const auto& [streamed, sorted] : pairs) {
    const std::string expected = rows(sorted);
    EXPECT_FALSE(expected.empty()) << sorted;
    EXPECT_EQ(rows(streamed), expected) << streamed;
  }
  // A NOCASE key: rows equal under the collation stay in scan order.
  EXPECT_EQ(rows("SELECT id, c FROM t ORDER BY c LIMIT 4"), "50|V0, 100|V0, 150|v0, 200|V0");
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY k LIMIT 0"), "");
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY nope LIMIT 3"), rows("SELECT id FROM tv ORDER BY nope LIMIT 3"));
}

}  // namespace
}  // namespace orvanta::sql::session::test
