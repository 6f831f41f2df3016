// Joins through a connection: the five join kinds and their row order, ON
// truth, key resolution, cross-type keys, joined derived tables and system
// relations, WHERE equalities used as keys, the write transaction, and
// cancellation.
#include <random>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

class SqlJoin : public SqlE2e {
 protected:
  void SetUp() override {
    run(std::string(kKeyedPairTables) +
        "CREATE TABLE m1 (Id INTEGER PRIMARY KEY, v INTEGER);"
        "CREATE TABLE m2 (id INTEGER PRIMARY KEY, w INTEGER);"
        "INSERT INTO m1 VALUES (1, 2), (2, 3);"
        "INSERT INTO m2 VALUES (2, 20), (3, 30);");
  }
};

TEST_F(SqlJoin, KindsKeepTheirRowOrder) {
  expect_rows({
      {"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k", "1|10, 1|11, 2|12"},
      {"SELECT a.id, b.id FROM a INNER JOIN b ON b.k = a.k", "1|10, 1|11, 2|12"},
      {"SELECT a.id, b.id FROM a LEFT JOIN b ON a.k = b.k", "1|10, 1|11, 2|12, 3|NULL, 4|NULL"},
      {"SELECT a.id, b.id FROM a RIGHT JOIN b ON a.k = b.k", "1|10, 1|11, 2|12, NULL|13, NULL|14"},
      {"SELECT a.id, b.id FROM a FULL JOIN b ON a.k = b.k",
       "1|10, 1|11, 2|12, 3|NULL, 4|NULL, NULL|13, NULL|14"},
      {"SELECT a.id, b.id FROM a CROSS JOIN b WHERE a.id <= 2",
       "1|10, 1|11, 1|12, 1|13, 1|14, 2|10, 2|11, 2|12, 2|13, 2|14"},
      {"SELECT count(*) FROM a CROSS JOIN b", "20"},
      {"SELECT a.id, b.id FROM a, b WHERE a.k = b.k", "1|10, 1|11, 2|12"},
      {"SELECT a.id, b.id FROM a, b WHERE b.k = a.k AND b.id > 10", "1|11, 2|12"},
      // A non-key conjunct decides among the key's candidates.
      {"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k AND b.id > 10", "1|11, 2|12"},
      {"SELECT a.id, b.id FROM a LEFT JOIN b ON a.k = b.k AND b.id > 10", "1|11, 2|12, 3|NULL, 4|NULL"},
      // No key at all: the nested loop.
      {"SELECT a.id, b.id FROM a JOIN b ON a.k < b.k AND b.id < 13", "1|12"},
      {"SELECT a.id, b.id FROM a RIGHT JOIN b ON a.k > b.k", "2|10, 2|11, 4|10, 4|11, 4|12, NULL|13, NULL|14"},
      // An empty right side.
      {"SELECT a.id, b.id FROM a LEFT JOIN b ON a.k = b.k AND b.id < 0", "1|NULL, 2|NULL, 3|NULL, 4|NULL"},
      {"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k AND b.id < 0", ""},
      // Three items: the second ON sees a, b and c2.
      {"SELECT a.id, b.id, c2.id FROM a LEFT JOIN b ON b.k = a.k LEFT JOIN a c2 ON c2.k = b.k + 1",
       "1|10|2, 1|11|2, 2|12|NULL, 3|NULL|NULL, 4|NULL|NULL"},
      // The rest of the pipeline over joined rows.
      {"SELECT b.k, count(*) FROM a JOIN b ON a.k = b.k GROUP BY b.k ORDER BY b.k DESC", "2|1, 1|2"},
      {"SELECT DISTINCT a.id FROM a JOIN b ON a.k = b.k ORDER BY 1 LIMIT 1 OFFSET 1", "2"},
      // An explicit join binds tighter than a comma: a LEFT join after one
      // gives the same rows left to right, a RIGHT or FULL one would not.
      {"SELECT a.id, b.id, c.id FROM a, b LEFT JOIN b c ON c.k = b.k + 3 WHERE a.id = 1", "1|10|NULL, 1|11|NULL, 1|12|14, 1|13|NULL, 1|14|NULL"},
      {"SELECT a.id FROM a, b RIGHT JOIN b c ON c.k = b.k",
       "unsupported: RIGHT or FULL JOIN after a comma-separated FROM item"},
      {"SELECT a.id FROM a JOIN b ON a.k = b.k, b c FULL JOIN a d ON d.k = c.k",
       "unsupported: RIGHT or FULL JOIN after a comma-separated FROM item"},
  });
}

TEST_F(SqlJoin, OnConditionTruthAndStarNames) {
  expect_rows({
      {"SELECT count(*) FROM a JOIN b ON 2", "20"},
      {"SELECT count(*) FROM a JOIN b ON 'x'", "20"},
      {"SELECT count(*) FROM a JOIN b ON 0", "0"},
      {"SELECT count(*) FROM a JOIN b ON NULL", "0"},
      {"SELECT count(*) FROM a LEFT JOIN b ON NULL", "4"},
  });
  EXPECT_EQ(columns("SELECT * FROM a JOIN b ON a.k = b.k"), "a.id,a.k,b.id,b.k");
  EXPECT_EQ(columns("SELECT * FROM a AS X JOIN b ON X.k = b.k"), "x.id,x.k,b.id,b.k");
  EXPECT_EQ(rows("SELECT * FROM a JOIN b ON a.k = b.k WHERE b.id = 12"), "2|2|12|2");
}

TEST_F(SqlJoin, KeyColumnsResolveAsTheEvaluatorDoes) {
  expect_rows({
      {"SELECT * FROM m1 JOIN m2 ON id = m1.v", "column 'id' is ambiguous"},
      {"SELECT m1.id, m2.w FROM m1 JOIN m2 ON m1.Id = m2.id", "2|20"},
      {"SELECT M1.ID, m2.w FROM m1 JOIN m2 ON m2.id = M1.V", "1|20, 2|30"},
      {"SELECT k FROM a JOIN b ON a.k = b.k", "column 'k' is ambiguous"},
      {"SELECT a.id FROM a JOIN b ON a.k = b.k WHERE k = 1", "column 'k' is ambiguous"},
      {"SELECT a.id FROM a JOIN b ON a.nope = b.k", "column 'a.nope' not found"},
      {"SELECT * FROM a JOIN Nope ON true", "table 'Nope' not found"},
      {"SELECT * FROM Nope JOIN a ON true", "table 'Nope' not found"},
      {"SELECT a.id FROM a JOIN a ON true", "column 'a.id' is ambiguous"},
  });
}

TEST_F(SqlJoin, KeysFollowSqlEquality) {
  run("CREATE TABLE ti (id INTEGER PRIMARY KEY, n INTEGER, t TEXT COLLATE NOCASE, d DATE);"
      "CREATE TABLE tr (id INTEGER PRIMARY KEY, n REAL, t TEXT, d TEXT);"
      "INSERT INTO ti VALUES (1, 2, 'ABC', '2024-01-05'), (2, NULL, NULL, NULL), (3, 0, 'x', '2024-01-06');"
      "INSERT INTO tr VALUES (1, 2.0, 'abc', '2024-01-05'), (2, NULL, NULL, NULL), (3, -0.0, 'x ', 'zz'),"
      "  (4, 2.5, 'ABC', '2024-1-6');");
  expect_rows({
      {"SELECT ti.id, tr.id FROM ti JOIN tr ON ti.n = tr.n", "1|1, 3|3"},
      {"SELECT ti.id, tr.id FROM tr JOIN ti ON tr.n = ti.n", "1|1, 3|3"},
      {"SELECT ti.id, tr.id FROM ti JOIN tr ON ti.t = tr.t", "1|1, 1|4"},
      // The column left of "=" decides the collation.
      {"SELECT ti.id, tr.id FROM ti JOIN tr ON tr.t = ti.t", "1|4"},
      {"SELECT ti.id, tr.id FROM ti JOIN tr ON ti.d = tr.d", "1|1, 3|4"},
      {"SELECT ti.id, tr.id FROM tr JOIN ti ON tr.d = ti.d", "1|1, 3|4"},
      {"SELECT ti.id, tr.id FROM ti, tr WHERE tr.d = ti.d AND ti.n = tr.n", "1|1"},
      {"SELECT count(*) FROM ti FULL JOIN tr ON ti.n = tr.n", "5"},
  });
}

TEST_F(SqlJoin, DerivedTablesAndSystemRelations) {
  expect_rows({
      {"SELECT s.x, t.k FROM (SELECT 1 AS x) s JOIN (SELECT k FROM a WHERE k IS NOT NULL) t ON t.k >= s.x",
       "1|1, 1|2, 1|4"},
      {"SELECT a.id, t.n FROM a JOIN (SELECT k, count(*) AS n FROM b GROUP BY k) t ON t.k = a.k", "1|2, 2|1"},
      {"SELECT t.table_name, a.id FROM information_schema.tables t JOIN a ON a.id = 1 "
       "WHERE t.table_name = 'm2'",
       "m2|1"},
      {"SELECT a.id FROM a JOIN (SELECT 1 AS k) AS t ON t.k = a.k JOIN Nope ON true", "table 'Nope' not found"},
      {"SELECT a.id FROM a JOIN b ON b.k IN (SELECT 1)", "1, 1, 2, 2, 3, 3, 4, 4"},
  });
}

TEST_F(SqlJoin, OrderedMergeOnTheFirstTablesKeyEqualsTheGeneralDriver) {
  run("CREATE TABLE c (id INTEGER PRIMARY KEY, a_id INTEGER);"
      "INSERT INTO c VALUES (1, 4), (2, 1), (3, 2), (4, 2), (5, NULL), (6, 9), (7, 1);");
  // a's one-column INTEGER key merges; the extra conjunct forces the general
  // driver. The same rows in the same order.
  const std::string merged = rows("SELECT a.id, c.id FROM a JOIN c ON a.id = c.a_id");
  EXPECT_EQ(merged, "1|2, 1|7, 2|3, 2|4, 4|1");
  EXPECT_EQ(merged, rows("SELECT a.id, c.id FROM a JOIN c ON a.id = c.a_id AND true"));
  EXPECT_EQ(rows("SELECT a.id, c.id FROM a LEFT JOIN c ON c.a_id = a.id"),
            rows("SELECT a.id, c.id FROM a LEFT JOIN c ON c.a_id = a.id AND 1 = 1"));
  // Right keys out of order, more than one sorting run of them.
  run("CREATE TABLE n1 (id INTEGER PRIMARY KEY); CREATE TABLE n2 (id INTEGER PRIMARY KEY, ref INTEGER)");
  std::string left = "INSERT INTO n1 VALUES (1)";
  std::string right = "INSERT INTO n2 VALUES (0, NULL)";
  for (int i = 2; i <= 3000; ++i) left += ", (" + std::to_string(i) + ")";
  for (int i = 1; i <= 3000; ++i) right += ", (" + std::to_string(i) + ", " + std::to_string(i * 7919 % 3100) + ")";
  run(left);
  run(right);
  const std::string sorted = rows("SELECT n1.id, n2.id FROM n1 JOIN n2 ON n1.id = n2.ref");
  EXPECT_EQ(sorted, rows("SELECT n1.id, n2.id FROM n1 JOIN n2 ON n1.id = n2.ref AND true"));
  EXPECT_EQ(rows("SELECT count(*) FROM n1 JOIN n2 ON n1.id = n2.ref"), "2903");
}

TEST_F(SqlJoin, WriteTransactionJoinSeesItsOwnInserts) {
  run("BEGIN");
  run("INSERT INTO a VALUES (5, 5)");
  EXPECT_EQ(rows("SELECT a.id, b.id FROM a JOIN b ON a.k = b.k WHERE b.k = 5"), "5|14");
  run("ROLLBACK");
  EXPECT_EQ(rows("SELECT a.id, b.id FROM a JOIN b ON a.k = b.k WHERE b.k = 5"), "");
}

TEST_F(SqlJoin, TrippedTokenCancelsTheJoin) {
  auto token = std::make_shared<CancelToken>();
  db_->set_cancel_token(token);
  token->trip();
  EXPECT_EQ(rows("SELECT a.id, b.id FROM a JOIN b ON a.k = b.k"), "storage error: the operation was cancelled");
}

// A grouped statement over one integer-keyed INNER JOIN folds the joined rows
// as the outer table streams; `AND true` in ON declines that and collects
// them. Both give the same rows, the same first row per group (plain
// columns), and the same error: a WHERE error on a later row before a
// GROUP BY key error on an earlier one. In the read snapshot and in a write
// transaction.
TEST_F(SqlJoin, GroupedJoinFoldedAsRowsStreamEqualsCollectedRows) {
  run("CREATE TABLE cu (id INTEGER PRIMARY KEY, grp INTEGER, region TEXT);"
      "CREATE TABLE od (id INTEGER PRIMARY KEY, cust INTEGER, amount INTEGER, note TEXT)");
  std::string customers = "INSERT INTO cu VALUES (0, 0, 'r0')";
  for (int i = 1; i < 40; ++i) {
    customers += ", (" + std::to_string(i) + ", " + (i % 7 == 0 ? "NULL" : std::to_string(i % 5)) + ", " +
                 (i % 11 == 0 ? "NULL" : "'r" + std::to_string(i % 4) + "'") + ")";
  }
  run(customers);
  std::string orders = "INSERT INTO od VALUES (0, 0, 0, '0')";
  for (int i = 1; i < 400; ++i) {
    const std::string cust = i % 13 == 0 ? "NULL" : std::to_string(i * 7919 % 45);  // 40..44: no customer
    orders += ", (" + std::to_string(i) + ", " + cust + ", " + std::to_string(i % 10) + ", '" +
              (i == 300 ? std::string("x") : std::to_string(i)) + "')";
  }
  run(orders);
  const char* statements[] = {
      "SELECT c.region, count(*), sum(o.amount) FROM od o JOIN cu c ON o.cust = c.id GROUP BY c.region",
      "SELECT c.region, o.id, min(o.amount), max(o.note) FROM od o JOIN cu c ON c.id = o.cust "
      "GROUP BY c.region ORDER BY 3 DESC, 1",
      // Many inner matches per outer row: each group's first row is the
      // first match of the first outer row.
      "SELECT o.amount, c.id, o.id, count(*) FROM od o JOIN cu c ON o.cust = c.grp GROUP BY o.amount",
      "SELECT count(*), sum(c.id), avg(o.amount) FROM od o JOIN cu c ON o.cust = c.id",
      "SELECT c.grp, count(*) FILTER (WHERE o.amount > 4) FROM od o JOIN cu c ON o.cust = c.id "
      "WHERE o.id % 3 <> 0 GROUP BY c.grp HAVING count(*) > 10 ORDER BY 2 DESC LIMIT 2",
      "SELECT count(*), max(c.region) FROM od o JOIN cu c ON o.cust = c.id WHERE o.id < 0",
      "SELECT c.region FROM od o JOIN cu c ON o.cust = c.id WHERE o.id < 0 GROUP BY c.region",
      "SELECT count(nosuch) FROM od o JOIN cu c ON o.cust = c.id WHERE o.id < 0",
      // A key error on an early row, a WHERE error on row 300.
      "SELECT 10 / (o.amount - 3), count(*) FROM od o JOIN cu c ON o.cust = c.id "
      "WHERE CAST(o.note AS INTEGER) >= 0 GROUP BY 10 / (o.amount - 3)",
      "SELECT 10 / (o.amount - 3), count(*) FROM od o JOIN cu c ON o.cust = c.id GROUP BY 10 / (o.amount - 3)",
      "SELECT c.region, sum(9223372036854775800 + o.amount) FROM od o JOIN cu c ON o.cust = c.id "
      "GROUP BY c.region",
  };
  for (const char* begin : {"", "BEGIN"}) {
    if (*begin != '\0') run(begin);
    for (const std::string statement : statements) {
      const std::string streamed = rows(statement + (*begin != '\0' ? " -- in a transaction" : ""));
      std::string collected = statement;
      const std::size_t group = collected.find(" GROUP BY");
      const std::size_t where = collected.find(" WHERE");
      const std::size_t cut = std::min({group, where, collected.size()});
      collected.insert(cut, " AND true");
      EXPECT_EQ(streamed, rows(collected + (*begin != '\0' ? " -- in a transaction" : ""))) << statement;
      EXPECT_FALSE(streamed.empty() && statement.find("o.id < 0") == std::string::npos) << statement;
    }
    if (*begin != '\0') run("ROLLBACK");
  }
  expect_rows({
      {"SELECT c.region, count(*), sum(o.amount) FROM od o JOIN cu c ON o.cust = c.id GROUP BY c.region -- once",
       "NULL|25|124, r0|82|366, r1|73|335, r2|75|337, r3|74|318"},
      {"SELECT 10 / (o.amount - 3), count(*) FROM od o JOIN cu c ON o.cust = c.id "
       "WHERE CAST(o.note AS INTEGER) >= 0 GROUP BY 10 / (o.amount - 3) -- which error",
       "invalid value: cannot cast 'x' to INTEGER"},
      {"SELECT count(nosuch) FROM od o JOIN cu c ON o.cust = c.id WHERE o.id < 0 -- which error",
       "column 'nosuch' not found"},
      // Near misses that keep the collected road: a LEFT join, a DISTINCT
      // aggregate, a third table.
      {"SELECT count(*), count(c.id) FROM od o LEFT JOIN cu c ON o.cust = c.id", "400|329"},
      {"SELECT count(DISTINCT c.region), count(*) FROM od o JOIN cu c ON o.cust = c.id", "4|329"},
      {"SELECT count(*) FROM od o JOIN cu c ON o.cust = c.id JOIN cu d ON d.id = c.grp", "286"},
  });
  auto token = std::make_shared<CancelToken>();
  db_->set_cancel_token(token);
  token->trip();
  EXPECT_EQ(rows("SELECT c.region, count(*) FROM od o JOIN cu c ON o.cust = c.id GROUP BY c.region -- cancelled"),
            "storage error: the operation was cancelled");
}

// FROM a, b WHERE a.k = b.k over 10k x 10k rows joins by key: the product
// (100M rows) is never built, and the rows equal the ON form's.
TEST_F(SqlJoin, WhereEqualityBetweenItemsJoinsByKey) {
  run("CREATE TABLE big1 (id INTEGER PRIMARY KEY, k INTEGER);"
      "CREATE TABLE big2 (id INTEGER PRIMARY KEY, k INTEGER)");
  for (int start = 0; start < 10000; start += 1000) {
    std::string insert1 = "INSERT INTO big1 VALUES ";
    std::string insert2 = "INSERT INTO big2 VALUES ";
    for (int i = start; i < start + 1000; ++i) {
      insert1 += (i > start ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(9999 - i) + ")";
      insert2 += (i > start ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i) + ")";
    }
    run(insert1);
    run(insert2);
  }
  std::string where_form;
  const std::size_t allocations = orvanta::test::allocations_in([&] {
    where_form = rows("SELECT count(*), sum(big1.id), min(big2.id) FROM big1, big2 WHERE big1.k = big2.k");
  });
  EXPECT_EQ(where_form, "10000|49995000|0");
  EXPECT_LT(allocations, 1'000'000u);  // the product would take hundreds of millions
  EXPECT_EQ(rows("SELECT big1.id, big2.id FROM big1, big2 WHERE big2.k = big1.k AND big1.id < 3"),
            rows("SELECT big1.id, big2.id FROM big1 JOIN big2 ON big1.k = big2.k WHERE big1.id < 3"));
}

// Random rows with NULLs, INTEGER/REAL, NOCASE and DATE/TEXT keys: the keyed
// join equals the nested loop (the same condition hidden behind OR) for
// every kind, with and without column pruning, as do WHERE keys.
TEST_F(SqlJoin, KeyedJoinEqualsNestedLoopOnRandomRows) {
  run("CREATE TABLE pl (id INTEGER PRIMARY KEY, n INTEGER, t TEXT COLLATE NOCASE, d DATE);"
      "CREATE TABLE pr (id INTEGER PRIMARY KEY, n REAL, t TEXT, d TEXT);"
      "CREATE TABLE pi (id INTEGER PRIMARY KEY, n INTEGER)");
  std::mt19937 gen(43);
  auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
  const char* texts[] = {"'a'", "'A'", "'b'", "'B '", "'c'", "NULL"};
  const char* dates[] = {"'2024-01-01'", "'2024-01-02'", "'2024-01-03'", "NULL"};
  for (int i = 0; i < 40; ++i) {
    const std::string id = std::to_string(i);
    const std::string n = pick(5) == 0 ? "NULL" : std::to_string(pick(6));
    run("INSERT INTO pl VALUES (" + id + ", " + n + ", " + texts[pick(6)] + ", " + dates[pick(4)] + ")");
    const std::string real = pick(5) == 0 ? "NULL" : std::to_string(pick(6)) + (pick(2) ? ".5" : ".0");
    const std::string date_text = pick(6) == 0 ? "'zz'" : dates[pick(4)];
    run("INSERT INTO pr VALUES (" + id + ", " + real + ", " + texts[pick(6)] + ", " + date_text + ")");
    run("INSERT INTO pi VALUES (" + id + ", " + (pick(5) == 0 ? "NULL" : std::to_string(pick(45))) + ")");
  }
  const char* froms[] = {"pl x JOIN pr y", "pr x JOIN pl y", "pl x JOIN pi y", "pi x JOIN pl y",
                         "(SELECT id, d FROM pl UNION ALL SELECT id + 100, d FROM pr) x JOIN pr y"};
  const char* conditions[] = {"x.n = y.n", "y.n = x.n", "x.t = y.t", "y.t = x.t", "x.d = y.d",
                              "y.d = x.d", "x.id = y.n", "x.n = y.n AND x.t = y.t"};
  const char* kinds[] = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
  for (const char* from : froms) {
    for (const char* on : conditions) {
      const std::string probe = std::string("SELECT x.id FROM ") + from + " ON " + on;
      if (rows(probe).find("not found") != std::string::npos) continue;  // a column the item lacks
      for (const char* kind : kinds) {
        std::string joined = from;
        joined.replace(joined.rfind("JOIN"), 4, kind);
        for (const char* items : {"x.id, y.id", "*"}) {
          const std::string head = std::string("SELECT ") + items + " FROM " + joined + " ON ";
          const std::string keyed = rows(head + on);
          EXPECT_EQ(keyed, rows(head + "(" + on + ") OR 1 = 0")) << head << on;
        }
      }
      std::string comma = from;
      comma.replace(comma.rfind("JOIN"), 4, ",");
      EXPECT_EQ(rows("SELECT x.id, y.id FROM " + comma + " WHERE " + on),
                rows("SELECT x.id, y.id FROM " + comma + " WHERE (" + on + ") OR 1 = 0"))
          << comma << on;
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
