// REAL NaN in sorts and member sets, through SQL on a connection. A NaN is
// one value above every number in ORDER BY, MIN and MAX and under the
// comparison operators (of either sign, as arithmetic makes it: inf - inf has
// the sign bit set); member sets of IN and NOT IN and DISTINCT take every NaN
// as one member, and no ordinary number is lost beside one.
//
// Expected rows are PostgreSQL 15's answers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sql/plan/scan.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

class SqlNan : public SqlE2e {
 protected:
  SqlNan() {
    run("CREATE TABLE f (id INTEGER PRIMARY KEY, x REAL);"
        "CREATE TABLE w (id INTEGER PRIMARY KEY, y REAL);"
        "CREATE TABLE g (id INTEGER PRIMARY KEY, k INTEGER);"
        "INSERT INTO f VALUES (1, CAST('NaN' AS REAL)), (2, 1.5), (3, CAST('NaN' AS REAL)), (4, -1.5), (5, 2.0),"
        " (6, CAST('NaN' AS REAL)), (7, 0.5);"
        "INSERT INTO w VALUES (1, 1.5), (2, -1.5), (3, 2.0), (4, 0.5), (5, 9.0);"
        "INSERT INTO g VALUES (1, 1), (2, 1), (3, 2), (4, 2), (5, 3), (6, 3), (7, 4)");
  }
};

const std::vector<SqlCase> kMemberCases = {
    {"SELECT y FROM w WHERE y IN (SELECT x FROM f) ORDER BY y", "-1.5, 0.5, 1.5, 2.0"},
    {"SELECT y FROM w WHERE y NOT IN (SELECT x FROM f) ORDER BY y", "9.0"},
    {"SELECT y FROM w WHERE y IN (SELECT f.x FROM f JOIN g ON g.id = f.id) ORDER BY y", "-1.5, 0.5, 1.5, 2.0"},
    {"SELECT y FROM w WHERE y NOT IN (SELECT f.x FROM f JOIN g ON g.id = f.id) ORDER BY y", "9.0"},
    {"SELECT y FROM w WHERE y IN (SELECT f.x FROM f, g WHERE g.k = 2) ORDER BY y", "-1.5, 0.5, 1.5, 2.0"},
    {"SELECT y FROM w WHERE y NOT IN (SELECT f.x FROM f, g WHERE g.k = 2) ORDER BY y", "9.0"},
    {"SELECT w.id, g.k FROM w JOIN g ON g.id = w.id WHERE w.y IN (SELECT x FROM f) ORDER BY w.id",
     "1|1, 2|1, 3|2, 4|2"},
    {"SELECT w.id, g.k FROM w JOIN g ON g.id = w.id WHERE w.y NOT IN (SELECT x FROM f) ORDER BY w.id", "5|3"},
    {"SELECT x FROM f WHERE x IN (SELECT y FROM w) ORDER BY x", "-1.5, 0.5, 1.5, 2.0"},
    {"SELECT x FROM f WHERE x NOT IN (SELECT y FROM w) ORDER BY x", "NaN, NaN, NaN"},
};

const std::vector<SqlCase> kOrderCases = {
    {"SELECT x FROM f ORDER BY x", "-1.5, 0.5, 1.5, 2.0, NaN, NaN, NaN"},
    {"SELECT x FROM f ORDER BY x DESC", "NaN, NaN, NaN, 2.0, 1.5, 0.5, -1.5"},
    {"SELECT x FROM f ORDER BY x DESC LIMIT 4", "NaN, NaN, NaN, 2.0"},
    {"SELECT x FROM f ORDER BY x LIMIT 3", "-1.5, 0.5, 1.5"},
    {"SELECT min(x), max(x) FROM f", "-1.5|NaN"},
    {"SELECT id FROM f ORDER BY x DESC, id LIMIT 4", "1, 3, 6, 5"},
    {"SELECT DISTINCT x FROM f ORDER BY x", "-1.5, 0.5, 1.5, 2.0, NaN"},
    {"SELECT DISTINCT f.x FROM f, g WHERE g.k = 1 ORDER BY 1", "-1.5, 0.5, 1.5, 2.0, NaN"},
};

TEST_F(SqlNan, MemberSetsLoseNoNumberBesideANaN) { expect_rows(kMemberCases); }

TEST_F(SqlNan, SortsPlaceEveryNaNAfterTheNumbers) { expect_rows(kOrderCases); }

// The same answers with the streamed roads off, and with an index on the
// sorted column, whose key order puts NaNs of either sign after the numbers.
TEST_F(SqlNan, EveryRoadGivesTheSameAnswers) {
  run("INSERT INTO f VALUES (8, -CAST('NaN' AS REAL)), (9, CAST('inf' AS REAL) - CAST('inf' AS REAL))");
  const std::vector<SqlCase> cases = {
      {"SELECT x FROM f ORDER BY x", "-1.5, 0.5, 1.5, 2.0, NaN, NaN, NaN, NaN, NaN"},
      {"SELECT id FROM f ORDER BY x DESC, id LIMIT 6", "1, 3, 6, 8, 9, 5"},
      {"SELECT id FROM f ORDER BY x, id LIMIT 6", "4, 7, 2, 5, 1, 3"},
      {"SELECT id FROM f WHERE x > -5 ORDER BY x LIMIT 2", "4, 7"},
      {"SELECT min(x), max(x) FROM f", "-1.5|NaN"},
      {"SELECT y FROM w WHERE y IN (SELECT x FROM f) ORDER BY y", "-1.5, 0.5, 1.5, 2.0"},
      {"SELECT y FROM w WHERE y NOT IN (SELECT f.x FROM f, g WHERE g.k = 2) ORDER BY y", "9.0"},
      {"SELECT count(*) FROM (SELECT DISTINCT x FROM f) d", "5"},
      // The index's key order puts the negative NaNs first, below the range.
      {"SELECT id FROM f WHERE x < 1.0 ORDER BY id", "4, 7"},
      {"SELECT id FROM f WHERE x > 1.0 ORDER BY id", "1, 2, 3, 5, 6, 8, 9"},
      {"SELECT id FROM f WHERE x > -2 AND x < 2 ORDER BY x DESC", "2, 7, 4"},
  };
  expect_rows(cases);
  select::set_row_folding_enabled(false);
  expect_rows(cases);
  select::set_row_folding_enabled(true);
  run("CREATE INDEX f_x ON f (x)");
  expect_rows(cases);
  plan::set_key_ordered_limits_enabled(false);
  expect_rows(cases);
  plan::set_key_ordered_limits_enabled(true);
  EXPECT_EQ(exec("UPDATE f SET x = x + 0 WHERE x < 1.0"), "2 rows");
  EXPECT_EQ(exec("DELETE FROM f WHERE x > 1.0"), "7 rows");
  EXPECT_EQ(rows("SELECT id FROM f ORDER BY x, id"), "4, 7");
}

// A NaN has no integer value: CAST refuses it, and so does every write into
// an INTEGER column (literal, expression, INSERT ... SELECT, parameter,
// ON CONFLICT, either UPDATE road), with and without an index on the column,
// leaving the row as it was. Infinities and large values still saturate.
// PostgreSQL refuses each with "integer out of range".
TEST_F(SqlNan, NaNIsRefusedAsAnInteger) {
  const std::string refused = "invalid value: integer out of range for column 'i'";
  expect_rows({
      {"SELECT CAST(CAST('NaN' AS REAL) AS INTEGER)", "invalid value: integer out of range"},
      {"SELECT CAST(x AS INTEGER) FROM f ORDER BY id", "invalid value: integer out of range"},
      {"SELECT CAST(x AS INTEGER) FROM f WHERE id = 2", "1"},
      {"SELECT id FROM f WHERE CAST(x AS INTEGER) = 0", "invalid value: integer out of range"},
      {"SELECT CAST('nan' AS INTEGER)", "invalid value: cannot cast 'nan' to INTEGER"},
      {"SELECT CAST(CAST('Infinity' AS REAL) AS INTEGER), CAST(-1e300 AS INTEGER)",
       "9223372036854775807|-9223372036854775808"},
  });
  EXPECT_EQ(exec("CREATE INDEX f_int ON f (CAST(x AS INTEGER))"), "invalid value: integer out of range");
  const Value nan_param[] = {Value::integer(9), Value::real(std::nan(""))};
  for (const char* table : {"t1", "t2"}) {
    run(std::string("CREATE TABLE ") + table + " (id INTEGER PRIMARY KEY, i INTEGER);INSERT INTO " + table +
        " VALUES (1, 5)");
    if (std::string(table) == "t2") run("CREATE INDEX t2_i ON t2 (i)");
    const std::string t = table;
    for (const std::string& sql : {
             "INSERT INTO " + t + " VALUES (2, CAST('NaN' AS DOUBLE PRECISION))",
             "INSERT INTO " + t + " (id, i) VALUES (2, -CAST('NaN' AS REAL))",
             "INSERT INTO " + t + " SELECT id + 10, x FROM f",
             "INSERT INTO " + t + " VALUES (1, 7) ON CONFLICT (id) DO UPDATE SET i = CAST('NaN' AS REAL)",
             "UPDATE " + t + " SET i = CAST('NaN' AS REAL) WHERE id = 1",
             "UPDATE " + t + " SET i = i + CAST('NaN' AS REAL)",
             "UPDATE " + t + " SET i = (SELECT x FROM f WHERE id = 1)",
         }) {
      EXPECT_EQ(exec(sql), refused) << sql;
    }
    auto bound = connection_.execute_params("INSERT INTO " + t + " VALUES ($1, $2)", nan_param);
    ASSERT_FALSE(bound) << t;
    EXPECT_EQ(bound.error().message(), refused);
    EXPECT_EQ(rows("SELECT id, i FROM " + t + " ORDER BY id"), "1|5") << t;
    EXPECT_EQ(exec("INSERT INTO " + t + " VALUES (3, CAST('Infinity' AS REAL)), (4, -1e300)"), "2 rows");
    EXPECT_EQ(rows("SELECT id FROM " + t + " WHERE i = 9223372036854775807"), "3") << t;
    EXPECT_EQ(rows("SELECT i FROM " + t + " WHERE id = 4"), "-9223372036854775808") << t;
  }
}

// A REAL primary key: the table's own walk meets a negative NaN first, and
// the NaN is above every bound. Every NaN is one key: a second is refused.
TEST_F(SqlNan, RangesOverARealKeyPlaceNaNsAboveTheNumbers) {
  run("CREATE TABLE k (x REAL PRIMARY KEY, n INTEGER);"
      "INSERT INTO k VALUES (-CAST('NaN' AS REAL), 1), (-1.5, 3), (0.5, 4), (2.5, 5)");
  EXPECT_EQ(exec("INSERT INTO k VALUES (CAST('NaN' AS REAL), 2)"), "duplicate primary key");
  expect_rows({
      {"SELECT n FROM k WHERE x < 1.0 ORDER BY n", "3, 4"},
      {"SELECT n FROM k WHERE x > 0 ORDER BY n", "1, 4, 5"},
      {"SELECT n FROM k ORDER BY x", "3, 4, 5, 1"},
      {"SELECT n FROM k ORDER BY x DESC LIMIT 3", "1, 5, 4"},
  });
  EXPECT_EQ(exec("UPDATE k SET n = n + 10 WHERE x < 1.0"), "2 rows");
  EXPECT_EQ(exec("DELETE FROM k WHERE x < 1.0"), "2 rows");
  EXPECT_EQ(rows("SELECT n FROM k ORDER BY n"), "1, 5");
}

// Negative zero equals zero everywhere a NaN needed its own rule: it sorts
// among the zeros (ties keep the next key's order), merges with zero in
// DISTINCT, GROUP BY and member sets, and an index range walk keeps it with
// the zeros on both sides of 0, and no range or member set takes a NULL
// beside them. PostgreSQL 15 gives the same rows but for the NULL's place:
// the dialect sorts NULL as the smallest value, first ascending and last
// descending, where PostgreSQL puts it last ascending.
TEST_F(SqlNan, NegativeZeroIsZeroInSortsSetsAndRanges) {
  run("CREATE TABLE z (id INTEGER PRIMARY KEY, x REAL);"
      "INSERT INTO z VALUES (1, 0.0), (2, -0.0), (3, 1.0), (4, -1.0), (5, -0.0), (6, NULL)");
  const std::vector<SqlCase> cases = {
      {"SELECT id FROM z ORDER BY x, id", "6, 4, 1, 2, 5, 3"},
      {"SELECT id FROM z ORDER BY x DESC, id DESC", "3, 5, 2, 1, 4, 6"},
      {"SELECT count(DISTINCT x) FROM z", "3"},
      {"SELECT count(*) FROM (SELECT DISTINCT x FROM z) d", "4"},
      {"SELECT count(*) FROM z GROUP BY x ORDER BY x", "1, 1, 3, 1"},
      {"SELECT id FROM z WHERE x IN (SELECT -0.0) ORDER BY id", "1, 2, 5"},
      {"SELECT id FROM z WHERE x NOT IN (SELECT 0.0) ORDER BY id", "3, 4"},
      {"SELECT id FROM z WHERE x = 0 ORDER BY id", "1, 2, 5"},
      {"SELECT id FROM z WHERE x >= 0 ORDER BY id", "1, 2, 3, 5"},
      {"SELECT id FROM z WHERE x < 0 ORDER BY id", "4"},
      {"SELECT id FROM z WHERE x <= -0.0 ORDER BY id", "1, 2, 4, 5"},
  };
  expect_rows(cases);
  run("CREATE INDEX z_x ON z (x)");
  expect_rows(cases);
}

// 200,000 rows, a third of them NaN (half with the sign bit set): the sort
// gives ascending numbers, then every NaN; the top of a descending sort, past
// the NaNs, is the largest numbers.
TEST_F(SqlNan, LargeMixedTableSortsInOrder) {
  run("CREATE TABLE big (id INTEGER PRIMARY KEY, x REAL)");
  constexpr int kRows = 200'000;
  for (int start = 1; start <= kRows; start += 10'000) {
    std::string sql = "INSERT INTO big VALUES ";
    for (int i = start; i < start + 10'000; ++i) {
      std::string x;
      if (i % 6 == 0) {
        x = "CAST('NaN' AS REAL)";
      } else if (i % 3 == 0) {
        x = "-CAST('NaN' AS REAL)";
      } else {
        x = std::to_string((static_cast<std::int64_t>(i) * 7919) % 100003) + " / 8.0 - 6000";
      }
      sql += (i == start ? "(" : ", (") + std::to_string(i) + ", " + x + ")";
    }
    run(sql);
  }
  for (bool indexed : {false, true}) {
    if (indexed) run("CREATE INDEX big_x ON big (x)");
    auto sorted = connection_.query("SELECT x FROM big ORDER BY x");
    ASSERT_TRUE(sorted) << sorted.error().message();
    ASSERT_EQ(sorted->rows.size(), static_cast<std::size_t>(kRows));
    std::size_t out_of_order = 0, nans = 0;
    for (std::size_t i = 0; i < sorted->rows.size(); ++i) {
      const double x = sorted->rows[i][0].as_real();
      if (std::isnan(x)) {
        ++nans;
      } else if (nans != 0 || (i > 0 && x < sorted->rows[i - 1][0].as_real())) {
        ++out_of_order;  // a number after a NaN, or below its predecessor
      }
    }
    EXPECT_EQ(out_of_order, 0U) << "indexed: " << indexed;
    EXPECT_EQ(nans, 66'666U) << "indexed: " << indexed;
    EXPECT_EQ(rows("SELECT x FROM big ORDER BY x LIMIT 10"),
              "-6000.0, -5999.875, -5999.75, -5999.75, -5999.625, -5999.5, -5999.5, -5999.375, -5999.25, -5999.25")
        << "indexed: " << indexed;
    EXPECT_EQ(rows("SELECT x FROM big ORDER BY x DESC LIMIT 10 OFFSET 66666"),
              "6500.25, 6500.125, 6500.0, 6499.875, 6499.75, 6499.625, 6499.5, 6499.375, 6499.25, 6499.125")
        << "indexed: " << indexed;
    EXPECT_EQ(rows("SELECT id FROM big ORDER BY x DESC, id LIMIT 3"), "3, 6, 9") << "indexed: " << indexed;
    EXPECT_EQ(rows("SELECT min(x), count(DISTINCT x) FROM big WHERE x < 7000"), "-6000.0|100001")
        << "indexed: " << indexed;
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
