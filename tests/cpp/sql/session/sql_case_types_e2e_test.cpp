// A CASE's result type is resolved from its branches before the statement
// runs, in every statement kind: branches whose types cannot be matched are
// refused whether or not a row reaches them, while NULL, string literals that
// read as the other branches' type, parameters, INTEGER with REAL and DATE
// with TIMESTAMP resolve. A stored view is read as it was created.
#include <gtest/gtest.h>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

class SqlCaseTypes : public SqlE2e {
 protected:
  void SetUp() override {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b INTEGER, r REAL, d DATE, ts TIMESTAMP, f BOOLEAN);"
        "INSERT INTO t VALUES (1, 'x', 2, 1.5, DATE '2024-01-02', TIMESTAMP '2024-01-02 03:04:05', true)");
  }
};

constexpr const char* kTextInteger = "plan error: CASE types integer and text cannot be matched";

TEST_F(SqlCaseTypes, BranchesThatResolveAreAccepted) {
  expect_rows({
      {"SELECT CASE WHEN f THEN b ELSE r END FROM t", "2"},
      {"SELECT CASE WHEN f THEN d ELSE ts END FROM t", "2024-01-02"},
      {"SELECT CASE WHEN f THEN NULL ELSE b END FROM t", "NULL"},
      {"SELECT CASE WHEN true THEN '5' ELSE 1 END", "5"},
      // A string literal takes the resolved type, where the cast reads it;
      // ' t ' it does not read (PostgreSQL does), so the text stays.
      {"SELECT CASE WHEN true THEN 'yes' ELSE f END FROM t", "TRUE"},
      {"SELECT CASE WHEN true THEN ' t ' ELSE f END FROM t", " t "},
      {"SELECT CASE WHEN true THEN ' 1.5e3 ' ELSE r END FROM t", "1500.0"},
      {"SELECT CASE WHEN f THEN a ELSE 'none' END FROM t", "x"},
      {"SELECT CASE WHEN f THEN a END, CASE WHEN f THEN b END FROM t", "x|2"},
      {"SELECT CASE WHEN f THEN a ELSE CAST(b AS TEXT) END FROM t", "x"},
      {"SELECT CASE WHEN f THEN a = 'x' ELSE b > 1 END FROM t", "TRUE"},
      {"SELECT CASE WHEN f THEN 1 ELSE 2.5 END FROM t", "1"},
      // A nested CASE gives its resolved type to the outer one.
      {"SELECT CASE WHEN f THEN CASE WHEN b > 0 THEN b ELSE r END ELSE 0 END FROM t", "2"},
      // Names the static typing cannot tell (a function's result) are left
      // to the rows.
      {"SELECT CASE WHEN f THEN upper(a) ELSE a END FROM t", "X"},
  });
}

TEST_F(SqlCaseTypes, UnmatchedBranchesAreRefusedInEveryStatementKind) {
  expect_rows({
      {"SELECT CASE WHEN f THEN a ELSE b END FROM t", kTextInteger},
      {"SELECT CASE WHEN f THEN a ELSE b END FROM t WHERE false", kTextInteger},
      {"SELECT CASE WHEN true THEN 'a' ELSE 1 END", "plan error: invalid input syntax for type integer: \"a\""},
      {"SELECT CASE WHEN true THEN 'abc' ELSE r END FROM t", "plan error: invalid input syntax for type real: \"abc\""},
      {"SELECT CASE WHEN f THEN d ELSE b END FROM t", "plan error: CASE types integer and date cannot be matched"},
      {"SELECT CASE b WHEN 1 THEN a WHEN 2 THEN f END FROM t",
       "plan error: CASE types text and boolean cannot be matched"},
      {"SELECT CASE WHEN f THEN a = 'x' ELSE b END FROM t",
       "plan error: CASE types integer and boolean cannot be matched"},
      {"SELECT CASE WHEN f THEN CASE WHEN b > 0 THEN b ELSE r END ELSE a END FROM t",
       "plan error: CASE types text and real cannot be matched"},
      {"SELECT id FROM t WHERE CASE WHEN f THEN a ELSE b END IS NULL", kTextInteger},
      {"SELECT id FROM t ORDER BY CASE WHEN f THEN a ELSE b END", kTextInteger},
      {"SELECT count(*) FROM t GROUP BY id HAVING max(CASE WHEN f THEN a ELSE b END) IS NULL", kTextInteger},
      {"SELECT (SELECT CASE WHEN t.f THEN t.a ELSE t.b END) FROM t", kTextInteger},
      {"SELECT id FROM t WHERE EXISTS (SELECT CASE WHEN f THEN a ELSE b END FROM t u WHERE false)", kTextInteger},
      {"WITH c AS (SELECT CASE WHEN f THEN a ELSE b END FROM t) SELECT 1", kTextInteger},
      {"SELECT * FROM (SELECT a AS z FROM t) s WHERE CASE WHEN true THEN z ELSE 1 END IS NULL", kTextInteger},
      {"SELECT CASE WHEN t.f THEN u.a ELSE u.b END FROM t JOIN t AS u ON u.id = t.id", kTextInteger},
      {"EXPLAIN SELECT CASE WHEN f THEN a ELSE b END FROM t", kTextInteger},
  });
  const SqlCase writes[] = {
      {"UPDATE t SET a = CASE WHEN f THEN a ELSE b END WHERE false", kTextInteger},
      {"DELETE FROM t WHERE CASE WHEN f THEN a ELSE b END IS NULL", kTextInteger},
      {"INSERT INTO t (id, a) VALUES (9, CASE WHEN true THEN 'q' ELSE 1 END)",
       "plan error: invalid input syntax for type integer: \"q\""},
      {"INSERT INTO t (id, a) SELECT 10, CASE WHEN f THEN a ELSE b END FROM t WHERE false", kTextInteger},
      {"INSERT INTO t (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET a = CASE WHEN excluded.f THEN a ELSE b END",
       kTextInteger},
      {"UPDATE t SET b = 0 RETURNING CASE WHEN f THEN a ELSE b END", kTextInteger},
      {"CREATE VIEW v AS SELECT CASE WHEN f THEN a ELSE b END AS c FROM t", kTextInteger},
      {"CREATE MATERIALIZED VIEW m AS SELECT id, CASE WHEN f THEN a ELSE b END AS c FROM t WHERE false",
       kTextInteger},
      {"CREATE TABLE v (id INTEGER PRIMARY KEY, p TEXT, q INTEGER, CHECK (CASE WHEN p IS NULL THEN q ELSE p END "
       "IS NOT NULL))",
       "plan error: CASE types text and integer cannot be matched"},
      {"CREATE TABLE v (id INTEGER PRIMARY KEY, p TEXT, q INTEGER, "
       "g TEXT GENERATED ALWAYS AS (CASE WHEN p IS NULL THEN q ELSE p END) STORED)",
       "plan error: CASE types text and integer cannot be matched"},
      {"CREATE TABLE v (id INTEGER PRIMARY KEY, p TEXT DEFAULT (CASE WHEN true THEN 'x' ELSE 1 END))",
       "plan error: invalid input syntax for type integer: \"x\""},
      {"ALTER TABLE t ADD COLUMN c TEXT CHECK (CASE WHEN f THEN a ELSE b END IS NOT NULL)", kTextInteger},
      {"CREATE INDEX ti ON t ((CASE WHEN f THEN a ELSE b END))", kTextInteger},
      {"CREATE INDEX ti ON t (a) WHERE CASE WHEN f THEN a ELSE b END IS NULL", kTextInteger},
      {"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW WHEN (CASE WHEN NEW.f THEN NEW.a ELSE NEW.b END IS NULL) "
       "BEGIN DELETE FROM t WHERE id = 0; END",
       kTextInteger},
      {"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW "
       "BEGIN UPDATE t SET a = CASE WHEN NEW.f THEN NEW.a ELSE b END WHERE id = NEW.id; END",
       kTextInteger},
  };
  for (const SqlCase& c : writes) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  // Nothing was written, and nothing was created.
  expect_rows({{"SELECT * FROM t", "1|x|2|1.5|2024-01-02|2024-01-02 03:04:05|TRUE"},
               {"SELECT * FROM v", "table 'v' not found"}});
  expect_rows({{"SELECT count(*) FROM information_schema.triggers", "0"}});
  // What resolves is stored as before.
  EXPECT_EQ(exec("CREATE TABLE w (id INTEGER PRIMARY KEY, p TEXT, q INTEGER, CHECK (CASE WHEN p IS NULL THEN q "
                 "ELSE 0 END >= 0), g REAL GENERATED ALWAYS AS (CASE WHEN q > 0 THEN q ELSE 0.5 END) STORED)"),
            "ok");
}

TEST_F(SqlCaseTypes, ParametersTakeTheOtherBranchesType) {
  const Value texts[] = {Value::text("p")};
  auto result = connection_.query("SELECT CASE WHEN f THEN $1 ELSE b END FROM t", texts);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->rows.size(), 1u);
  EXPECT_EQ(row_text(result->rows[0]), "p");
}

TEST_F(SqlCaseTypes, AStoredViewStillReadsAfterItsTableChangesTypes) {
  // Created while both branches were TEXT; the table is then made anew with
  // an INTEGER column under the same name.
  run("CREATE TABLE s (id INTEGER PRIMARY KEY, p TEXT, q TEXT);"
      "INSERT INTO s VALUES (1, 'one', 'uno');"
      "CREATE VIEW sv AS SELECT id, CASE WHEN id > 0 THEN p ELSE q END AS c FROM s;"
      "DROP TABLE s;"
      "CREATE TABLE s (id INTEGER PRIMARY KEY, p TEXT, q INTEGER);"
      "INSERT INTO s VALUES (1, 'one', 7)");
  expect_rows({{"SELECT c FROM sv", "one"}, {"SELECT count(*) FROM sv WHERE id = 1", "1"}});
}

}  // namespace
}  // namespace orvanta::sql::session::test
