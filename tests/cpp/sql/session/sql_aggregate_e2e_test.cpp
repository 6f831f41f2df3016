// Set operations, DISTINCT, aggregates and GROUP BY as SQL text through a
// connection.
#include <gtest/gtest.h>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// Runs SQL text through the fixture and compares the whole printed answer with a literal: rows are
// joined by ", ", columns by "|", and a null prints as NULL. A failed statement comes back as its
// message through the same helpers, so refusals are checked as text too. Each test creates and
// fills its own tables first, and the expected values follow from those few rows.
class SqlAggregate : public SqlE2e {};

TEST_F(SqlAggregate, SetOperations) {
  run("CREATE TABLE l (id INT PRIMARY KEY, x TEXT); CREATE TABLE r (id INT PRIMARY KEY, x TEXT);"
      "INSERT INTO l VALUES (1,'x'),(2,'x'),(3,'x'); INSERT INTO r VALUES (1,'x'),(2,'x')");
  // UNION and UNION ALL group from the left: 1 UNION 1 leaves one row, then UNION ALL adds a
  // second. With x three times in l and twice in r, INTERSECT ALL keeps min(3, 2) = 2 copies and
  // EXCEPT ALL keeps 3 - 2 = 1, while plain EXCEPT drops the value altogether.
  expect_rows({
      {"SELECT 1 UNION SELECT 1 UNION ALL SELECT 1", "1, 1"},
      {"SELECT x FROM l INTERSECT ALL SELECT x FROM r", "x, x"},
      {"SELECT x FROM l EXCEPT ALL SELECT x FROM r", "x"},
      {"SELECT x FROM l INTERSECT SELECT x FROM r", "x"},
      {"SELECT x FROM l EXCEPT SELECT x FROM r", ""},
      {"SELECT 1 UNION SELECT 1.0", "1"},
      {"SELECT typeof(1) UNION ALL SELECT typeof(x) FROM r ORDER BY 1", "integer, text, text"},
      {"SELECT 2 UNION SELECT 1 ORDER BY 1 DESC", "2, 1"},
  });
  // Arms of different width must fail; only the word "column" is pinned, not the full message.
  const std::string mismatch = rows("SELECT 1 UNION SELECT 1, 2");
  EXPECT_NE(mismatch.find("column"), std::string::npos) << mismatch;
}

TEST_F(SqlAggregate, DistinctAndUnionUnderNocase) {
  run("CREATE TABLE t (id INT PRIMARY KEY, s TEXT COLLATE NOCASE);"
      "INSERT INTO t VALUES (1, 'A'), (2, 'a'), (3, 'b')");
  // Under NOCASE 'A' and 'a' are one value, and the spelling met first, that of id 1, is the one
  // returned.
  expect_rows({
      {"SELECT DISTINCT s FROM t ORDER BY id", "A, b"},
      {"SELECT COUNT(DISTINCT s) FROM t", "2"},
      {"SELECT s FROM t WHERE id = 1 UNION SELECT s FROM t WHERE id = 2", "A"},
  });
}

TEST_F(SqlAggregate, AggregatesOnEmptyAndNullInput) {
  run("CREATE TABLE e (a INT PRIMARY KEY, v INT);"
      "CREATE TABLE t (a INT PRIMARY KEY, v INT, r REAL, s TEXT);"
      "INSERT INTO t VALUES (1, 10, 1.5, 'b'), (2, NULL, NULL, 'a'), (3, 20, 2.5, NULL), (4, 10, NULL, 'c')");
  // Without GROUP BY an empty input still yields one row, with counts 0 and the other aggregates
  // NULL. In t the NULL v is skipped, so SUM is 10 + 20 + 10 = 40 and SUM(DISTINCT) is 10 + 20 =
  // 30.
  expect_rows({
      {"SELECT COUNT(*), COUNT(v), SUM(v), AVG(v), MIN(v), MAX(v) FROM e", "0|0|NULL|NULL|NULL|NULL"},
      {"SELECT COUNT(*), COUNT(v), SUM(v), MIN(v), MAX(v) FROM t", "4|3|40|10|20"},
      {"SELECT SUM(r), MIN(s), MAX(s) FROM t", "4.0|a|c"},
      {"SELECT COUNT(DISTINCT v), SUM(DISTINCT v) FROM t", "2|30"},
      {"SELECT COUNT(*) FILTER (WHERE v > 10), SUM(v) FILTER (WHERE a < 3) FROM t", "1|10"},
      {"SELECT COUNT(*) FROM t WHERE a > 100", "0"},
  });
}

TEST_F(SqlAggregate, SumOverflowFails) {
  // The first value is the largest signed 64-bit integer, so adding 1 cannot be represented.
  run("CREATE TABLE t (a INT PRIMARY KEY, v INT);"
      "INSERT INTO t VALUES (1, 9223372036854775807), (2, 1)");
  const std::string got = rows("SELECT SUM(v) FROM t");
  EXPECT_NE(got.find("overflow"), std::string::npos) << got;
}

TEST_F(SqlAggregate, GroupByHavingOrderBy) {
  run("CREATE TABLE t (id INT PRIMARY KEY, g TEXT, v INT);"
      "INSERT INTO t VALUES (1,'a',1),(2,'b',5),(3,'a',2),(4,'c',NULL),(5,'b',5),(6,NULL,3)");
  // NULL keys form one group, which sorts first. Group c sums to NULL, so its HAVING comparison is
  // not true and the group is dropped. Group b holds 5 twice, hence a distinct count of 1.
  expect_rows({
      {"SELECT g, COUNT(*), SUM(v) FROM t GROUP BY g ORDER BY g", "NULL|1|3, a|2|3, b|2|10, c|1|NULL"},
      {"SELECT g, SUM(v) FROM t GROUP BY g HAVING SUM(v) > 2 ORDER BY SUM(v) DESC", "b|10, NULL|3, a|3"},
      {"SELECT v % 2, COUNT(*) FROM t WHERE v IS NOT NULL GROUP BY v % 2 ORDER BY 1", "0|1, 1|4"},
      {"SELECT g, COUNT(*) AS n FROM t GROUP BY g ORDER BY n DESC, g LIMIT 2", "a|2, b|2"},
      {"SELECT COUNT(DISTINCT v) FROM t GROUP BY g ORDER BY g", "1, 2, 1, 0"},
      {"SELECT g FROM t GROUP BY g HAVING COUNT(*) > 5", ""},
      // A column outside GROUP BY takes the first row of its group.
      {"SELECT g, id FROM t WHERE g = 'b' GROUP BY g", "b|2"},
  });
}

// One-argument MIN and MAX are aggregates: in a WHERE, the subquery's WHERE
// included, they meet the same refusal as every other aggregate, while MIN
// and MAX of two or more arguments stay the scalar least and greatest.
TEST_F(SqlAggregate, OneArgumentMinAndMaxInWhereAreRefusedAsAggregates) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER); INSERT INTO t VALUES (1, 1), (2, 1), (3, 2)");
  const char* refused = "unsupported: aggregate functions are not allowed in WHERE";
  expect_rows({
      {"SELECT id FROM t WHERE MIN(id) > 0", refused},
      {"SELECT id FROM t WHERE max(g) = 2 OR id = 1", refused},
      {"SELECT id FROM t WHERE SUM(id) > 0", refused},
      {"SELECT id FROM t WHERE NOT (CAST(MAX(id) AS TEXT) = '3')", refused},
      {"SELECT id FROM t WHERE id IN (SELECT id FROM t AS u WHERE MAX(u.id) > 0)", refused},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM t AS u WHERE MIN(t.id) > 0)", refused},
      {"SELECT id FROM t WHERE count(*) OVER () > 0", "unsupported: window functions are only allowed in SELECT columns"},
      {"SELECT id FROM t WHERE MIN(id, 2) = 1", "1"},
      {"SELECT id FROM t WHERE MAX(id, g, 2) = 3 ORDER BY id", "3"},
      {"SELECT id FROM t WHERE id IN (SELECT MAX(u.id) FROM t AS u) ORDER BY id", "3"},
      {"SELECT g FROM t GROUP BY g HAVING MIN(id) > 1", "2"},
  });
  EXPECT_EQ(exec("UPDATE t SET g = 0 WHERE MAX(id) > 0"), refused);
  EXPECT_EQ(exec("DELETE FROM t WHERE min(id) > 0"), refused);
  // Every row starts with g above 0, so a count of 3 shows that neither refused statement changed
  // or removed a row.
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE g > 0"), "3");
}

}  // namespace
}  // namespace orvanta::sql::session::test
