// Correlated EXISTS, IN and scalar comparisons in WHERE, and correlated
// scalar select items, answered by one read of the subquery's table: each
// case gives the same rows with the keyed road on and off, and the cases
// meant for it are answered there; the shapes it declines stay per row. A
// random differential over NULL keys and values.
#include <random>
#include <span>
#include <string>

#include "sql/select/subquery/decorrelation.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

struct KeyedCase {
  const char* sql;
  const char* expected;
  bool keyed;  // answered by the keyed road when it is on
};

class SqlDecorrelation : public SqlE2e {
 protected:
  void SetUp() override {
    run(std::string(kKeyedPairTables) + std::string(kGroupedPairTables));
  }
  void TearDown() override { select::set_decorrelation_enabled(true); }

  // The same rows and column names both ways, and the keyed road answers.
  void expect_same(const std::string& sql) {
    select::set_decorrelation_enabled(false);
    const std::string per_row = rows(sql);
    const std::string names = columns(sql + " -- names");
    select::set_decorrelation_enabled(true);
    const std::size_t at = select::decorrelated_conjunct_count();
    // Another text: the cached statement's result of the first run would
    // otherwise answer without running either road.
    EXPECT_EQ(rows(sql + " "), per_row) << sql;
    EXPECT_GT(select::decorrelated_conjunct_count(), at) << sql;
    EXPECT_EQ(columns(sql + "  -- names"), names) << sql;
  }

  // SELECT id FROM `table` WHERE each predicate, through expect_same.
  void expect_agreement(const std::string& table, std::span<const char* const> predicates) {
    for (const char* p : predicates) expect_same("SELECT id FROM " + table + " WHERE " + p);
  }

  // Inside a write transaction that has changed both tables: SELECT id FROM
  // `table` WHERE p and DELETE FROM `table` WHERE p RETURNING id, each the
  // same both ways, the keyed road answering.
  void expect_write_agreement(const std::string& table, const std::string& changes,
                              std::span<const char* const> predicates) {
    for (const char* p : predicates) {
      for (const std::string statement : {"SELECT id FROM ", "DELETE FROM "}) {
        std::string sql = statement + table + " WHERE " + p;
        if (statement[0] == 'D') sql += " RETURNING id";
        run("BEGIN;" + changes);
        select::set_decorrelation_enabled(false);
        const std::string per_row = rows(sql);
        run("ROLLBACK; BEGIN;" + changes);
        select::set_decorrelation_enabled(true);
        const std::size_t at = select::decorrelated_conjunct_count();
        EXPECT_EQ(rows(sql + " -- keyed"), per_row) << sql;
        EXPECT_GT(select::decorrelated_conjunct_count(), at) << sql;
        run("ROLLBACK");
      }
    }
  }

  // The rows with the keyed road off; then on, which must agree and (for a
  // keyed case) answer through the road.
  void expect_both_ways(const std::vector<KeyedCase>& cases) {
    for (const KeyedCase& c : cases) {
      select::set_decorrelation_enabled(false);
      EXPECT_EQ(rows(c.sql), c.expected) << "per row: " << c.sql;
      select::set_decorrelation_enabled(true);
      const std::size_t before = select::decorrelated_conjunct_count();
      // Another text: the cached statement's result of the first run would
      // otherwise answer without running either road.
      EXPECT_EQ(rows(std::string(c.sql) + " "), c.expected) << "keyed: " << c.sql;
      EXPECT_EQ(select::decorrelated_conjunct_count() > before, c.keyed) << c.sql;
    }
  }
};

TEST_F(SqlDecorrelation, KeyedFormsGiveThePerRowRows) {
  expect_both_ways({
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.k)", "1, 2", true},
      {"SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.k = a.k)", "3, 4", true},
      {"SELECT id FROM a WHERE NOT EXISTS (SELECT * FROM b WHERE a.k = k)", "3, 4", true},
      {"SELECT id FROM p WHERE x IN (SELECT v FROM q WHERE q.g = p.g)", "1", true},
      {"SELECT id FROM p WHERE x NOT IN (SELECT v FROM q WHERE q.g = p.g)", "4, 5, 6", true},
      {"SELECT id FROM a WHERE 0 = (SELECT count(*) FROM b WHERE b.k = a.k)", "3, 4", true},
      {"SELECT id FROM a WHERE 2 = (SELECT count(id) FROM b WHERE b.k = a.k)", "1", true},
      {"SELECT id FROM p WHERE 1 = (SELECT count(v) FROM q WHERE q.g = p.g)", "1, 2, 3", true},
      // A residual conjunct reads both rows per candidate.
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.k AND b.id > a.id * 10)", "1", true},
      // Local filters, aliases and other WHERE conjuncts around the subquery.
      {"SELECT x.id FROM a x WHERE x.id < 4 AND EXISTS (SELECT 1 FROM b y WHERE y.k = x.k AND y.id <> 10)",
       "1, 2", true},
      {"SELECT id FROM p WHERE x IN (SELECT v FROM q WHERE q.g = p.g AND q.id > 2) AND id > 0", "", true},
      // The same table inside and out: the inner name is the table's.
      {"SELECT x.id FROM b x WHERE EXISTS (SELECT 1 FROM b WHERE b.k = x.k AND b.id <> x.id)", "10, 11", true},
      {"SELECT id FROM b WHERE EXISTS (SELECT 1 FROM b WHERE b.k = b.id)", "", false},
      // An outer NULL key: IN and EXISTS reject, NOT IN and NOT EXISTS accept.
      {"SELECT id FROM p WHERE g IS NULL AND x IN (SELECT v FROM q WHERE q.g = p.g)", "", true},
      {"SELECT id FROM p WHERE g IS NULL AND x NOT IN (SELECT v FROM q WHERE q.g = p.g)", "6", true},
      {"SELECT id FROM a WHERE k IS NULL AND NOT EXISTS (SELECT 1 FROM b WHERE b.k = a.k)", "3", true},
      // Declined: per row.
      {"SELECT id FROM a WHERE k IN (SELECT k FROM b WHERE b.id = a.id + 9)", "1", false},
      {"SELECT id FROM a WHERE 10 < (SELECT max(id) FROM b WHERE b.k = a.k)", "1, 2", true},
      {"SELECT id FROM a WHERE 12 = (SELECT min(id) FROM b WHERE b.k = a.k)", "2", true},
      {"SELECT id FROM a WHERE (SELECT sum(id) FROM b WHERE b.k = a.k) IS NULL", "3, 4", false},
      {"SELECT id FROM a WHERE 21 = (SELECT sum(id) FROM b WHERE b.k = a.k AND b.id > 0)", "1", true},
      // The subquery on the left keeps the comparison's operand order.
      {"SELECT id FROM a WHERE (SELECT max(id) FROM b WHERE b.k = a.k) > 10", "1, 2", true},
      {"SELECT id FROM a WHERE (SELECT count(*) FROM b WHERE b.k = a.k) > 1", "1", true},
      {"SELECT id FROM a WHERE (SELECT count(*) FROM b WHERE b.k = a.k) < (SELECT max(id) FROM b)", "1, 2, 3, 4",
       false},

      {"SELECT id FROM a WHERE EXISTS (SELECT count(*) FROM b WHERE b.k = a.k)", "1, 2, 3, 4", false},
      {"SELECT id FROM p WHERE x IN (SELECT v FROM q WHERE q.g = p.g GROUP BY v)", "1", false},
      {"SELECT id FROM p WHERE x IN (SELECT v FROM q WHERE q.g = p.g ORDER BY v)", "1", false},
      {"SELECT id FROM p WHERE x IN (SELECT v FROM q WHERE q.g = p.g LIMIT 1)", "1", false},
      {"SELECT id FROM a WHERE k IN (SELECT k FROM b)", "1, 2", false},
      {"SELECT id FROM a WHERE CASE WHEN EXISTS (SELECT 1 FROM b WHERE b.k = a.k) THEN true END", "1, 2", false},
      {"WITH w AS (SELECT * FROM b) SELECT id FROM a WHERE EXISTS (SELECT 1 FROM w WHERE w.k = a.k)", "1, 2",
       false},
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.k OR b.id = a.id)", "1, 2", false},
      // Errors stay those of the per-row road.
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.zz = a.k)", "column 'b.zz' not found", false},
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM nowhere WHERE nowhere.k = a.k)", "table 'nowhere' not found",
       false},
  });
}

TEST_F(SqlDecorrelation, PlainScalarSubqueriesInWhereProbeWithTheOneRowRule) {
  const char* kMany = "scalar subquery returned more than one row";
  expect_both_ways({
      {"SELECT id FROM b WHERE k = (SELECT k FROM a WHERE a.id = b.k)", "10, 11, 12", true},
      {"SELECT id FROM b WHERE (SELECT k FROM a WHERE a.id = b.k) = k", "10, 11, 12", true},
      {"SELECT id FROM b WHERE k <> (SELECT k FROM a WHERE a.id = b.k AND a.k IS NOT NULL)", "", true},
      {"SELECT id FROM a WHERE id > 1 AND 12 = (SELECT id FROM b WHERE b.k = a.k)", "2", true},
      // A key with two inner rows fails the statement, also where another
      // conjunct (before or after it) drops that row.
      {"SELECT id FROM a WHERE id = (SELECT id FROM b WHERE b.k = a.k)", kMany, true},
      {"SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.k = a.k) AND id = (SELECT id FROM b WHERE "
       "b.k = a.k)",
       kMany, true},
      {"SELECT id FROM a WHERE (SELECT id FROM b WHERE b.k = a.k) > 0 AND a.k IN (SELECT k FROM b WHERE b.id = "
       "a.id)",
       kMany, true},
      // No listed row reaches the key with two rows.
      {"SELECT id FROM a WHERE id <> 1 AND id = (SELECT id FROM b WHERE b.k = a.k)", "", true},
      // Declined: the item is no bare inner column, or DISTINCT would merge rows.
      {"SELECT id FROM a WHERE 12 = (SELECT id + 0 FROM b WHERE b.k = a.k)", kMany, false},
      {"SELECT id FROM a WHERE 1 = (SELECT DISTINCT k FROM b WHERE b.k = a.k)", "1", false},
  });
}

// The same shapes choosing UPDATE and DELETE targets: the rows a statement
// returns (or its error) per row and keyed, each in a transaction rolled
// back after it.
TEST_F(SqlDecorrelation, PlainScalarSubqueriesChooseWriteTargetsWithTheOneRowRule) {
  const char* kMany = "scalar subquery returned more than one row";
  const std::vector<KeyedCase> cases = {
      {"DELETE FROM b WHERE k = (SELECT k FROM a WHERE a.id = b.k) RETURNING id", "10, 11, 12", true},
      {"UPDATE b SET k = 0 WHERE (SELECT k FROM a WHERE a.id = b.k) = k RETURNING id, k", "10|0, 11|0, 12|0",
       true},
      {"DELETE FROM a WHERE id > 1 AND 12 = (SELECT id FROM b WHERE b.k = a.k) RETURNING id", "2", true},
      {"UPDATE a SET k = -k WHERE (SELECT max(id) FROM b WHERE b.k = a.k) > 10 RETURNING id, k", "1|-1, 2|-2",
       true},
      // A key with two inner rows fails, also where a keyed conjunct before
      // it drops that row; a subquery-free conjunct that drops it, on the
      // primary key or not, keeps the statement from reaching it.
      {"DELETE FROM a WHERE id = (SELECT id FROM b WHERE b.k = a.k) RETURNING id", kMany, true},
      {"UPDATE a SET k = 0 WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.k = a.k) AND "
       "id = (SELECT id FROM b WHERE b.k = a.k) RETURNING id",
       kMany, true},
      {"DELETE FROM a WHERE id <> 1 AND id = (SELECT id FROM b WHERE b.k = a.k) RETURNING id", "", true},
      {"DELETE FROM a WHERE k + 0 <> 1 AND 12 = (SELECT id FROM b WHERE b.k = a.k) RETURNING id", "2", true},
      {"DELETE FROM a WHERE id > 1 AND id = (SELECT id FROM b WHERE b.k = a.k) RETURNING id", "", true},
  };
  for (const KeyedCase& c : cases) {
    for (const bool keyed : {false, true}) {
      select::set_decorrelation_enabled(keyed);
      const std::size_t before = select::decorrelated_conjunct_count();
      run("BEGIN");
      EXPECT_EQ(rows(c.sql), c.expected) << keyed << ": " << c.sql;
      run("ROLLBACK");
      if (keyed) {
        EXPECT_EQ(select::decorrelated_conjunct_count() > before, c.keyed) << c.sql;
      }
    }
  }
  EXPECT_EQ(rows("SELECT id, k FROM a"), "1|1, 2|2, 3|NULL, 4|4");
}

TEST_F(SqlDecorrelation, ScalarSelectItemsAreAnsweredForAllRowsAtOnce) {
  run("CREATE TABLE tx (id INTEGER PRIMARY KEY, k TEXT COLLATE NOCASE);"
      "INSERT INTO tx VALUES (1, 'a'), (2, 'B'), (3, NULL);"
      "CREATE TABLE ty (id INTEGER PRIMARY KEY, k TEXT COLLATE NOCASE, v TEXT);"
      "INSERT INTO ty VALUES (1, 'A', 'x'), (2, 'b', 'y');");
  expect_both_ways({
      {"SELECT id, (SELECT max(id) FROM b WHERE b.k = a.k) FROM a", "1|11, 2|12, 3|NULL, 4|NULL", true},
      {"SELECT id, (SELECT count(*) FROM b WHERE b.k = a.k) AS n FROM a ORDER BY n DESC, id",
       "1|2, 2|1, 3|0, 4|0", true},
      {"SELECT id, (SELECT k FROM a WHERE a.id = b.k) FROM b WHERE id > 10", "11|1, 12|2, 13|NULL, 14|NULL", true},
      {"SELECT id, (SELECT id FROM b WHERE b.k = a.k) FROM a", "scalar subquery returned more than one row", true},
      {"SELECT DISTINCT (SELECT count(v) FROM q WHERE q.g = p.g) FROM p ORDER BY 1", "0, 1, 2", true},
      // Keyed under the NOCASE both columns declare; a plain TEXT value.
      {"SELECT id, (SELECT v FROM ty WHERE ty.k = tx.k) FROM tx", "1|x, 2|y, 3|NULL", true},
      // Two batch items beside a per-row slot (under CASE) and a volatile one.
      {"SELECT id, (SELECT min(id) FROM b WHERE b.k = a.k), CASE WHEN EXISTS (SELECT 1 FROM b WHERE b.k = a.k) "
       "THEN 'y' ELSE 'n' END, (SELECT count(*) FROM b WHERE b.k = a.k), "
       "(SELECT 1 FROM b WHERE b.id = a.id + 9 AND random() IS NOT NULL) FROM a",
       "1|10|y|2|1, 2|12|y|1|1, 3|NULL|n|0|1, 4|NULL|n|0|1", true},
      // Keyed WHERE conjuncts first, then the items over the rows kept.
      {"SELECT id, (SELECT max(id) FROM b WHERE b.k = a.k) FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.k)",
       "1|11, 2|12", true},
      // Declined: a correlated WHERE conjunct left per row, LIMIT, grouping.
      {"SELECT id, (SELECT max(id) FROM b WHERE b.k = a.k) FROM a WHERE CASE WHEN EXISTS (SELECT 1 FROM b WHERE "
       "b.k = a.k) THEN true END",
       "1|11, 2|12", false},
      {"SELECT id, (SELECT max(id) FROM b WHERE b.k = a.k) FROM a ORDER BY id LIMIT 2", "1|11, 2|12", false},
      {"SELECT k, (SELECT max(id) FROM b WHERE b.k = a.k) FROM a GROUP BY k ORDER BY k", "NULL|NULL, 1|11, 2|12, "
       "4|NULL",
       false},
      {"SELECT id, (SELECT max(id) + 1 FROM b WHERE b.k = a.k) FROM a", "1|12, 2|13, 3|NULL, 4|NULL", false},
  });
  // Column names as per row, with and without an alias.
  expect_same("SELECT id, (SELECT max(id) FROM b WHERE b.k = a.k), (SELECT k FROM b WHERE b.id = a.id) AS x FROM a");
}

TEST_F(SqlDecorrelation, NamesCollationsAndWithNamesFollowThePerRowRoad) {
  run("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER);"
      "CREATE TABLE i (id INTEGER PRIMARY KEY, ok INTEGER, K INTEGER, p INTEGER);"
      "INSERT INTO o VALUES (1, 5), (2, 7);"
      "INSERT INTO i VALUES (1, 1, 7, 7), (2, 2, 8, 7);"
      "CREATE TABLE oc (id INTEGER PRIMARY KEY, k TEXT, n INTEGER);"
      "CREATE TABLE ic (id INTEGER PRIMARY KEY, k TEXT COLLATE NOCASE);"
      "INSERT INTO oc VALUES (1, 'a', 1), (2, 'A', 1);"
      "INSERT INTO ic VALUES (1, 'a'), (2, 'A');"
      "CREATE TABLE on_ (id INTEGER PRIMARY KEY, k TEXT COLLATE NOCASE);"
      "INSERT INTO on_ VALUES (1, 'a'), (2, 'B');"
      "CREATE TABLE rt (id INTEGER PRIMARY KEY, k TEXT COLLATE RTRIM);"
      "CREATE TABLE ort (id INTEGER PRIMARY KEY, k TEXT COLLATE RTRIM);"
      "INSERT INTO rt VALUES (1, 'a'), (2, 'a  '), (3, 'b');"
      "INSERT INTO ort VALUES (1, 'a '), (2, 'a'), (3, 'A');"
      "CREATE TABLE rl (id INTEGER PRIMARY KEY, r REAL);"
      "INSERT INTO rl VALUES (1, 1.0), (2, 1.5), (3, NULL), (4, 2.0);"
      "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER);"
      "CREATE TABLE u (k INTEGER PRIMARY KEY, b INTEGER);"
      "INSERT INTO t VALUES (1, 1), (2, 2);"
      "INSERT INTO u VALUES (1, 10), (2, 20);");
  expect_both_ways({
      // A column declared K is the inner column k: p = k reads the inner row only.
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id AND p = k)", "1", true},
      {"SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.ok = o.id AND p = k)", "2", true},
      // Keys whose columns declare different collations stay per row.
      {"SELECT id FROM oc WHERE oc.n = (SELECT count(*) FROM ic WHERE oc.k = ic.k)", "1, 2", false},
      {"SELECT id FROM oc WHERE EXISTS (SELECT 1 FROM ic WHERE ic.k = oc.k)", "1, 2", false},
      {"SELECT id, (SELECT count(*) FROM ic WHERE oc.k = ic.k) FROM oc", "1|1, 2|1", false},
      // Both NOCASE: keyed under it.
      {"SELECT id FROM on_ WHERE EXISTS (SELECT 1 FROM ic WHERE ic.k = on_.k)", "1", true},
      {"SELECT id FROM on_ WHERE 2 = (SELECT count(*) FROM ic WHERE ic.k = on_.k)", "1", true},
      {"SELECT id FROM on_ WHERE k IN (SELECT k FROM ic WHERE ic.id = on_.id)", "1", true},
      // Grouped per key under the collation both keys declare.
      {"SELECT id, (SELECT count(*) FROM ic WHERE ic.k = on_.k), (SELECT max(id) FROM ic WHERE ic.k = on_.k) "
       "FROM on_",
       "1|2|2, 2|0|NULL", true},
      {"SELECT id, (SELECT sum(id) FROM rt WHERE rt.k = ort.k) FROM ort", "1|3, 2|3, 3|NULL", true},
      // REAL outer keys meeting INTEGER inner keys.
      {"SELECT id FROM rl WHERE EXISTS (SELECT 1 FROM b WHERE b.k = rl.r)", "1, 4", true},
      {"SELECT id FROM rl WHERE 10 IN (SELECT id FROM b WHERE b.k = rl.r)", "1", true},
      {"SELECT id, (SELECT count(*) FROM b WHERE b.k = rl.r), (SELECT id FROM a WHERE a.id = rl.r) FROM rl",
       "1|2|1, 2|0|NULL, 3|0|NULL, 4|1|2", true},
      // A WITH name hides the table of the same name.
      {"WITH u AS (SELECT 1 AS k, 10 AS b) SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.k)", "1",
       false},
      {"WITH u AS (SELECT 1 AS k, 10 AS b) SELECT id FROM t WHERE 0 = (SELECT count(*) FROM u WHERE u.k = t.k)",
       "2", false},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.k AND b > 10)", "2", true},
  });
}

TEST_F(SqlDecorrelation, KeyedAndPerRowRoadsAgreeOnRandomData) {
  // Random tables with NULL keys and values, a two-column key, a DEFAULT
  // column, and an INTEGER primary key as the key.
  std::mt19937 rng(51);
  auto cell = [&rng] { return rng() % 5 == 0 ? std::string("NULL") : std::to_string(rng() % 5); };
  std::string fill =
      "CREATE TABLE r1 (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER, d INTEGER DEFAULT 3);"
      "CREATE TABLE r2 (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER, v INTEGER);"
      "CREATE TABLE r3 (id INTEGER PRIMARY KEY, x INTEGER, v INTEGER);";
  for (const char* t : {"r1", "r2"}) {
    fill += std::string("INSERT INTO ") + t + (std::string(t) == "r1" ? " (id, x, y) VALUES " : " VALUES ");
    for (int i = 1; i <= 60; ++i) {
      fill += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + cell() + ", " + cell();
      fill += std::string(t) == "r2" ? ", " + cell() + ")" : ")";
    }
    fill += ";";
  }
  run(fill + "UPDATE r1 SET d = NULL WHERE id % 7 = 0;");
  const char* predicates[] = {
      "EXISTS (SELECT 1 FROM r2 WHERE r2.x = r1.x)",
      "NOT EXISTS (SELECT 1 FROM r2 WHERE r2.x = r1.x AND r2.y = r1.y)",
      "EXISTS (SELECT 1 FROM r2 WHERE r2.x = r1.x AND r2.v > r1.y)",
      "NOT EXISTS (SELECT 1 FROM r2 WHERE r1.d = r2.v AND r2.id < r1.id AND r2.y IS NOT NULL)",
      "EXISTS (SELECT 1 FROM r2 WHERE r2.id = r1.x)",
      "y IN (SELECT v FROM r2 WHERE r2.x = r1.x)",
      "y NOT IN (SELECT v FROM r2 WHERE r2.x = r1.x)",
      "x + 1 NOT IN (SELECT v FROM r2 WHERE r2.x = r1.d AND r2.y = r1.y)",
      "d IN (SELECT v FROM r2 WHERE r2.y = r1.x AND r2.v > 1)",
      "0 = (SELECT count(*) FROM r2 WHERE r2.x = r1.x)",
      "y < (SELECT count(v) FROM r2 WHERE r2.x = r1.x AND r2.y = r1.y)",
      "d <> (SELECT count(*) FROM r2 WHERE r1.id = r2.v)",
      "x < (SELECT max(v) FROM r2 WHERE r2.x = r1.y)",
      "y >= (SELECT min(v) FROM r2 WHERE r2.y = r1.x AND r2.id > 10)",
      "d + x = (SELECT sum(v) FROM r2 WHERE r2.x = r1.x)",
      // Plain values, keys with several rows, the subquery on the left.
      "y = (SELECT v FROM r2 WHERE r2.id = r1.x)",
      "(SELECT v FROM r2 WHERE r2.id = r1.x) >= y",
      "x = (SELECT v FROM r2 WHERE r2.x = r1.x AND r2.y = r1.y)",
      "(SELECT count(*) FROM r2 WHERE r2.x = r1.x) > y",
      "(SELECT max(v) FROM r2 WHERE r2.y = r1.x) <= d",
      // An empty subquery table.
      "y = (SELECT v FROM r3 WHERE r3.x = r1.x)",
      "0 = (SELECT count(*) FROM r3 WHERE r3.x = r1.x)",
      "NOT EXISTS (SELECT 1 FROM r3 WHERE r3.x = r1.x)",
      "y NOT IN (SELECT v FROM r3 WHERE r3.x = r1.x)",
  };
  expect_agreement("r1", predicates);
  for (const char* sql : {
           "SELECT id, (SELECT max(v) FROM r2 WHERE r2.x = r1.x), (SELECT count(*) FROM r2 WHERE r2.x = r1.x AND "
           "r2.y = r1.y) FROM r1",
           "SELECT id, (SELECT v FROM r2 WHERE r2.id = r1.y) FROM r1 WHERE x > 1",
           "SELECT id, (SELECT v FROM r2 WHERE r2.x = r1.x) FROM r1 WHERE x IS NULL",
           "SELECT id, (SELECT v FROM r2 WHERE r2.x = r1.x) FROM r1",
           "SELECT id, (SELECT sum(v) FROM r2 WHERE r1.d = r2.v) AS s FROM r1 ORDER BY s, id",
           "SELECT id, (SELECT min(y) FROM r2 WHERE r2.x = r1.x) FROM r1 WHERE y IN (SELECT v FROM r2 WHERE r2.x = "
           "r1.x)",
           "SELECT id, (SELECT max(v) FROM r3 WHERE r3.x = r1.x), (SELECT count(*) FROM r3 WHERE r3.x = r1.x), "
           "(SELECT v FROM r3 WHERE r3.x = r1.x) FROM r1",
       }) {
    expect_same(sql);
  }
  expect_write_agreement("r1",
                         "INSERT INTO r2 VALUES (100, 1, NULL, 2), (101, NULL, 3, 3);"
                         "DELETE FROM r2 WHERE id % 9 = 0; UPDATE r1 SET x = NULL WHERE id % 11 = 0;",
                         predicates);
}

TEST_F(SqlDecorrelation, MixedNumbersAndNoCaseTextAgreeBothWays) {
  // REAL values meeting INTEGERs, and NOCASE keys on both sides.
  std::mt19937 rng(7);
  auto num = [&rng] {
    const unsigned r = rng() % 6;
    return r == 0 ? std::string("NULL") : r % 2 ? std::to_string(r % 3) : std::to_string(r % 3) + ".0";
  };
  auto text = [&rng] {
    const char* words[] = {"NULL", "'a'", "'A'", "'b'", "'a '", "'B'"};
    return std::string(words[rng() % 6]);
  };
  std::string fill =
      "CREATE TABLE m1 (id INTEGER PRIMARY KEY, n REAL, i INTEGER, t TEXT COLLATE NOCASE);"
      "CREATE TABLE m2 (id INTEGER PRIMARY KEY, n REAL, i INTEGER, t TEXT COLLATE NOCASE);";
  for (const char* t : {"m1", "m2"}) {
    fill += std::string("INSERT INTO ") + t + " VALUES ";
    for (int i = 1; i <= 40; ++i) {
      fill += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + num() + ", " + std::to_string(rng() % 3) + ", " +
              text() + ")";
    }
    fill += ";";
  }
  run(fill);
  const char* predicates[] = {
      "EXISTS (SELECT 1 FROM m2 WHERE m2.n = m1.i)",
      "NOT EXISTS (SELECT 1 FROM m2 WHERE m2.i = m1.n)",
      "n IN (SELECT i FROM m2 WHERE m2.t = m1.t)",
      "i NOT IN (SELECT n FROM m2 WHERE m2.t = m1.t)",
      "t IN (SELECT t FROM m2 WHERE m2.n = m1.n)",
      "EXISTS (SELECT 1 FROM m2 WHERE m2.t = m1.t AND m2.n > m1.i)",
      "2 = (SELECT count(*) FROM m2 WHERE m1.t = m2.t AND m2.i = m1.i)",
      "t = (SELECT t FROM m2 WHERE m2.id = m1.i)",
      "(SELECT n FROM m2 WHERE m2.id = m1.id) = i",
  };
  expect_agreement("m1", predicates);
  expect_same("SELECT id, (SELECT t FROM m2 WHERE m2.id = m1.i), (SELECT n FROM m2 WHERE m2.id = m1.id) FROM m1");
}

TEST_F(SqlDecorrelation, TrippedTokenCancelsTheKeyedRoad) {
  std::string fill = "CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER); INSERT INTO big VALUES ";
  for (int i = 1; i <= 600; ++i) fill += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 7) + ")";
  run(fill + ";");
  const char* sql = "SELECT count(*) FROM big WHERE EXISTS (SELECT 1 FROM b WHERE b.k = big.k)";
  const char* items = "SELECT max(id), count(m) FROM (SELECT id, (SELECT max(id) FROM b WHERE b.k = big.k) AS m "
                      "FROM big WHERE id > 0) x";
  const char* plain = "SELECT count(*) FROM big WHERE k = (SELECT id FROM a WHERE a.k = big.k)";
  const std::size_t before = select::decorrelated_conjunct_count();
  EXPECT_EQ(rows(sql), "258");
  EXPECT_EQ(rows(items), "600|258");
  EXPECT_EQ(rows(plain), "258");
  EXPECT_EQ(select::decorrelated_conjunct_count(), before + 3);
  auto token = std::make_shared<CancelToken>();
  db_->set_cancel_token(token);
  token->trip();
  for (const char* q : {sql, items, plain}) {
    EXPECT_EQ(rows(std::string(q) + " "), "storage error: the operation was cancelled") << q;
  }
  // UPDATE and DELETE targets: by key table and per row, nothing changed.
  for (const char* write : {"DELETE FROM big WHERE EXISTS (SELECT 1 FROM b WHERE b.k = big.k)",
                            "UPDATE big SET k = 0 WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.k = big.k) AND id > 1",
                            "DELETE FROM big WHERE COALESCE((SELECT max(id) FROM b WHERE b.k = big.k), 0) > 0",
                            "DELETE FROM big WHERE k = (SELECT id FROM a WHERE a.k = big.k)"}) {
    EXPECT_EQ(exec(write), "storage error: the operation was cancelled") << write;
  }
  db_->set_cancel_token(std::make_shared<CancelToken>());
  EXPECT_EQ(rows("SELECT count(*), sum(k) FROM big -- after"), "600|1800");
}

}  // namespace
}  // namespace orvanta::sql::session::test
