// Compiled SELECT plans against the general road: two connections on one
// database, one of whose compilers answers no plan, must give the same
// columns, rows in order and errors, in every transaction form; plus the
// result cache, the key lookup's parameter rules, cacheability and the run's
// clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/plan/cacheability.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/row_recycler.h"
#include "sql/plan/single_table_select.h"
#include "sql/session/compiled_plan.h"
#include "sql/session/compiled_select.h"
#include "sql/session/executors.h"
#include "sql/eval/eval_context.h"
#include "sql/session/read_budget_scope.h"
#include "sql/session/session.h"
#include "sql/session/statement_classes.h"
#include "sql/session/statement_road.h"
#include "compiled_plan_test_support.h"
#include "sql_e2e_support.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::session::test {
namespace {

// Each table serves particular cases. The UNIQUE column `t.x` gets the index that the covering
// walk test reads, `e` has a three-column key for prefix lookups, and `z` has a REAL key, where
// 0.0 and -0.0 are equal but stored apart. `a` and `b` hold NOCASE text for the set operations,
// `m` holds the column types that are cast to TEXT, and `big` is there for its row count. Expected
// strings in the tests are written from the seed rows, so a change here or there moves them.
constexpr const char* kSchema = R"(
  CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER UNIQUE, name TEXT, r REAL);
  CREATE INDEX t_name ON t (name);
  CREATE TABLE s (k TEXT PRIMARY KEY, v INTEGER);
  CREATE TABLE a (id INTEGER PRIMARY KEY, c TEXT COLLATE NOCASE, d INTEGER);
  CREATE TABLE b (id INTEGER PRIMARY KEY, c TEXT COLLATE NOCASE, d INTEGER);
  CREATE TABLE p (id INTEGER PRIMARY KEY, q INTEGER);
  CREATE TABLE big (id INTEGER PRIMARY KEY);
  CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, w REAL, PRIMARY KEY (src, dst, kind));
  CREATE TABLE z (k REAL PRIMARY KEY, v INTEGER);
  CREATE TABLE m (id INTEGER PRIMARY KEY, j JSONB, b BOOLEAN, f REAL, d DATE, n TEXT, u JSON);
)";

// Three connections share one in-memory database: `writer_` seeds and commits changes, `compiled_`
// runs the plans under test, and `general_` gives the answer to compare with. GoogleTest builds a
// new fixture for each test, so rows and columns that one test adds never reach another.
class CompiledSelect : public ::testing::Test {
 protected:
  // GoogleTest's ASSERT macros return from the enclosing function and can't be used in a
  // constructor, so the seeding checks are EXPECTs. After a failed seed the test body still runs,
  // and the first message to read is the one from here.
  CompiledSelect() : db_(memory_db()), writer_(connect(db_)) {
    ScriptOutcome setup = writer_.execute_script(kSchema);
    EXPECT_FALSE(setup.error) << setup.error->message();
    std::string seed = "INSERT INTO t VALUES ";
    for (int i = 1; i <= 40; ++i) {
      // `x` must stay unique where it isn't NULL. Rows 1 to 13 get 1 to 6, NULL, 8 to 12 and then
      // 0, since 13 % 13 is 0; rows from 14 on get NULL. So there is no x = 7, and the smallest x
      // belongs to id 13, which is why index order differs from id order in the tests below.
      const std::string x = i % 7 == 0 ? "NULL" : std::to_string(i % 13);
      // `name` is NULL for multiples of 5 and otherwise 'n' with i % 4, and `r` is the id plus a
      // half. Row 4 is therefore (4, 4, 'n0', 4.5), a row the lookup tests spell out.
      seed += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ", " + (i <= 13 ? x : "NULL") + ", " +
              (i % 5 == 0 ? "NULL" : "'n" + std::to_string(i % 4) + "'") + ", " + std::to_string(i) + ".5)";
    }
    EXPECT_EQ(outcome(writer_.execute(seed)), "ok");
    setup = writer_.execute_script(R"(
      INSERT INTO s VALUES ('5', 50), ('a', 1), ('B', 2), ('b', 3);
      INSERT INTO a VALUES (1, 'A', 1), (2, 'x', 2), (3, 'x', 2), (4, NULL, 3);
      INSERT INTO b VALUES (1, 'a', 1), (2, 'x', 2), (3, 'y', 4), (4, NULL, 3);
      INSERT INTO p VALUES (1, 10), (2, NULL), (3, 30);
      INSERT INTO e VALUES (1, 2, 'similar_to', 0.5), (1, 2, 'causes', 1.0), (1, 3, 'similar_to', 0.25),
                           (2, 1, 'similar_to', 0.75);
      INSERT INTO z VALUES (-0.0, 1), (2.5, 2), (1.5, 3);
      INSERT INTO m VALUES (1, '{"b": [1, 2.50], "a": "x"}', TRUE, 0.1, '2024-02-29', 'n', '{"b" : 1}'),
                           (2, NULL, FALSE, -0.0, NULL, NULL, NULL), (3, '"s"', NULL, 1e300, '2000-01-01', '', '[]'),
                           (4, '{}', TRUE, 3, '1999-12-31', 'x', ' 2 ');
    )");
    EXPECT_FALSE(setup.error) << setup.error->message();
    // 2341 rows are more than a kept result may hold, and enough for a stream to be stopped or
    // cancelled well before its end.
    std::string rows = "INSERT INTO big VALUES (1)";
    for (int i = 2; i <= 2341; ++i) rows += ",(" + std::to_string(i) + ")";
    EXPECT_EQ(outcome(writer_.execute(rows)), "ok");
    // The two compared connections are opened after the schema and the rows are committed, so both
    // start from the same tables.
    compiled_.emplace(connect(db_));
    auto general = Connection::open(db_, general_road_executors());
    EXPECT_TRUE(general) << general.error().message();
    general_.emplace(std::move(*general));
  }

  // The counter belongs to the database and not to one connection. A test reads it before and
  // after a call, and the difference covers whatever ran on any connection in between.
  std::uint64_t scanned() { return db_->txn_manager().entries_scanned().load(); }

  // The rows of a query on the compiled connection as "a|b, c|d".
  std::string rows_of(const char* sql) {
    // A failed query returns its message in place of rows, so the caller's comparison fails and
    // shows the reason.
    auto result = compiled_->query(sql);
    if (!result) return result.error().message();
    std::string text;
    for (const Row& row : result->rows) text += (text.empty() ? "" : ", ") + row_text(row);
    return text;
  }

  // Every query on both connections, each run twice.
  void expect_same(const std::vector<Query>& queries, const std::string& stage) {
    // The second round meets whatever plan or result the first one left behind, so a wrong answer
    // from a kept result shows up as well as one from a fresh run.
    for (const Query& q : queries) {
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(render(*compiled_, q), render(*general_, q)) << stage << ": " << q.sql;
      }
    }
  }

  // Members are initialised in declaration order, and `writer_` is built from `db_`, so `db_` has
  // to come first. Destruction runs the other way, which closes the connections before the fixture
  // lets go of the database.
  std::shared_ptr<DatabaseCore> db_;
  Connection writer_;
  std::optional<Connection> compiled_;
  std::optional<Connection> general_;
};

// Draws integers from -2 to 42, reals from 0 to 29.5 in steps of a half, numerals as text from "0"
// to "14", the names "n1" and "N2", or NULL. The ranges reach a little past the seeded ids, so
// lookups both hit and miss, and a key column also meets values of foreign types.
Value param_of(std::mt19937& rng) {
  switch (rng() % 5) {
    case 0: return Value::integer(static_cast<std::int64_t>(rng() % 45) - 2);
    case 1: return Value::real(static_cast<double>(rng() % 30) + (rng() % 2 ? 0.5 : 0.0));
    case 2: return Value::text(std::to_string(rng() % 15));
    case 3: return Value::text(rng() % 2 ? "n1" : "N2");
    default: return Value();
  }
}

// The generator has a fixed seed, so repeated calls give the same queries in the same order. A
// failure can then be repeated, and a stage can be compared with the one before it.
std::vector<Query> seeded_queries() {
  // The number beside each text is how many values are drawn for it and must equal the `$n` it
  // uses; otherwise six runs would compare nothing but the parameter count error.
  const std::vector<std::pair<const char*, int>> shapes = {
      {"SELECT * FROM t WHERE id = $1", 1},
      {"SELECT name, id FROM t WHERE id = $1", 1},
      {"SELECT id + 1, r FROM t WHERE id = $1 AND x > 2", 1},
      {"SELECT * FROM t WHERE id > $1 AND id <= $2", 2},
      {"SELECT id FROM t WHERE x < $1", 1},
      {"SELECT id, x FROM t WHERE x = $1", 1},
      {"SELECT id FROM t WHERE x > $1 AND x <= $2", 2},
      {"SELECT x, id FROM t WHERE x >= $1", 1},
      {"SELECT id FROM t WHERE name = $1", 1},
      {"SELECT k, v FROM s WHERE k = $1", 1},
      {"SELECT v FROM s WHERE k > $1", 1},
      {"SELECT c FROM a WHERE c = $1 UNION SELECT c FROM b", 1},
      {"SELECT id FROM t WHERE r < $1", 1},
      // A LIMIT on a lookup by the whole key; a key that is not exact (a
      // REAL zero matches both zeros) is scanned for and cut.
      {"SELECT * FROM t WHERE id = $1 LIMIT 1", 1},
      {"SELECT 1 FROM e WHERE src = $1 AND dst = $2 AND kind = 'similar_to' LIMIT 1", 2},
      {"SELECT w FROM e WHERE kind = $1 AND src = 1 AND dst = 2 LIMIT 3", 1},
      {"SELECT v FROM z WHERE k = $1 LIMIT 1", 1},
      {"SELECT k, v FROM s WHERE k = $1 LIMIT 2", 1},
      // Key prefixes, deciding the WHERE or not.
      {"SELECT dst, w FROM e WHERE src = $1", 1},
      {"SELECT kind, w FROM e WHERE dst = $2 AND src = $1", 2},
      {"SELECT * FROM e WHERE src = $1 AND w > $2", 2},
      {"SELECT w, dst FROM e WHERE $1 = src AND dst = $2", 2},
      // Casts to TEXT of the row's own columns.
      {"SELECT n, CAST(j AS TEXT) FROM m WHERE id = $1", 1},
      {"SELECT CAST(f AS TEXT), CAST(b AS TEXT), CAST(u AS TEXT) AS w FROM m WHERE id > $1", 1},
      {"SELECT CAST(n AS TEXT), CAST(id AS TEXT) FROM m WHERE id = $1 LIMIT 1", 1},
      {"SELECT CAST(d AS TEXT) FROM m WHERE id = $1", 1},
  };
  std::mt19937 rng(64);
  std::vector<Query> out = seeded_shapes(shapes, rng, param_of);
  // These run without parameters. Several are meant to fail, such as the unknown column, the
  // missing table and `SELECT $1` without a value; `render` turns an error into text, so the two
  // roads must agree on messages too.
  for (const char* sql : {
           "SELECT * FROM t WHERE id = 3",
           "SELECT * FROM t WHERE id = 3.0",
           "SELECT * FROM t WHERE id = '3'",
           "SELECT id FROM t WHERE x < 5",
           "SELECT id FROM t WHERE x = 3",
           "SELECT id, name FROM t WHERE x > 5 AND x <= 9",
           "SELECT id FROM t WHERE 0.5",
           "SELECT id FROM t WHERE 'a'",
           "SELECT id FROM t WHERE NULL",
           "SELECT id FROM t WHERE 0",
           "SELECT id FROM t WHERE FALSE",
           "SELECT * FROM t",
           "SELECT name, id * 2 FROM t",
           "SELECT c FROM a UNION SELECT c FROM b",
           "SELECT c FROM a UNION ALL SELECT c FROM b",
           "SELECT c FROM a INTERSECT SELECT c FROM b",
           "SELECT c, d FROM a EXCEPT ALL SELECT c, d FROM b",
           "SELECT c FROM a EXCEPT SELECT c FROM b",
           "SELECT p.id, t.name FROM p JOIN t ON p.q = t.id",
           "SELECT p.id, t.id FROM p LEFT JOIN t ON p.q = t.x",
           "SELECT count(*), max(x) FROM t",
           "SELECT id FROM t WHERE nope = 1",
           "SELECT nope FROM t WHERE id = 1",
           "SELECT * FROM missing WHERE id = 1",
           "SELECT $1",
           "SELECT v FROM z WHERE k = 0.0 LIMIT 1",
           "SELECT w FROM e WHERE kind = 'causes' AND src = 1 AND dst = 2 LIMIT 3",
           "SELECT dst, w FROM e WHERE src = 1",
           "SELECT kind, w FROM e WHERE dst = 2 AND src = 1",
           "SELECT * FROM e WHERE src = 1 AND w > 0.3",
           "SELECT * FROM e WHERE src = 1 AND src = 2",
           "SELECT v FROM z WHERE k = 0 LIMIT 1",
           "SELECT v FROM z WHERE k = -0.0 LIMIT 2",
           "SELECT v FROM z WHERE k = 0.0",
           "SELECT * FROM t WHERE id = 3 LIMIT 0",
           "SELECT * FROM t WHERE id = 3 LIMIT 1 OFFSET 1",
           "SELECT * FROM t WHERE id > 3 LIMIT 2",
           "SELECT * FROM t WHERE id = '3' LIMIT 1",
           "SELECT * FROM t WHERE id = 3.0 LIMIT 1",
           "SELECT * FROM t WHERE id = 3 LIMIT 1.5",
           "SELECT * FROM t WHERE id = 3 LIMIT -1",
           "SELECT * FROM t LIMIT 2",
           "SELECT nope FROM t WHERE id = 1 LIMIT 1",
           "WITH c AS (SELECT id FROM t WHERE id < 4) SELECT * FROM c",
           "SELECT id, ROW_NUMBER() OVER (ORDER BY id DESC) FROM t WHERE id < 5",
       }) {
    out.push_back(Query{sql, {}});
  }
  // The integer 1 and the real 1.0 compare equal but display as 1 and 1.0. Running the same text
  // with one after the other shows whether a result kept for the first is handed out for the
  // second.
  out.push_back(Query{"SELECT $1", {Value::integer(1)}});
  out.push_back(Query{"SELECT $1", {Value::real(1.0)}});
  return out;
}

TEST_F(CompiledSelect, AgreesWithTheGeneralRoadInEveryTransactionForm) {
  // Built once and used at every stage, so a result kept at an earlier stage would be asked for
  // again after the data has changed.
  const std::vector<Query> queries = seeded_queries();
  // The shapes the scan form serves do get it (else this test would only
  // compare the general road with itself).
  for (const char* sql : {"SELECT * FROM t WHERE id = $1", "SELECT id FROM t WHERE x > $1 AND x <= $2",
                          "SELECT v FROM s WHERE k > $1",
                          "SELECT 1 FROM e WHERE src = $1 AND dst = $2 AND kind = 'similar_to' LIMIT 1",
                          "SELECT v FROM z WHERE k = $1 LIMIT 1",
                          "SELECT n, CAST(j AS TEXT) FROM m WHERE id = $1",
                          "SELECT CAST(f AS TEXT), CAST(b AS TEXT), CAST(u AS TEXT) AS w FROM m WHERE id > $1"}) {
    auto parsed = frontend::parse_statement(sql, false);
    ASSERT_TRUE(parsed);
    const SharedPlan plan = compile_fast_path_plan(compiled_->session_for_internal_use(), *parsed);
    // The cast gives null both when no plan was made and when the plan is of another class, so the
    // one assertion below covers both cases.
    const auto* select = dynamic_cast<const CompiledSelectPlan*>(plan.get());
    ASSERT_NE(select, nullptr) << sql;
    EXPECT_TRUE(select->has_scan_form() && select->cacheable()) << sql;
  }
  expect_same(queries, "autocommit");
  // The new row falls in the ranges on `x` and `id`, and the update takes id 3 out of the `x = 3`
  // and `x < 5` answers. A result kept from the autocommit stage would still show the old rows.
  ASSERT_EQ(outcome(writer_.execute("INSERT INTO t VALUES (100, 30, 'n1', 0.25)")), "ok");
  ASSERT_EQ(outcome(writer_.execute("UPDATE t SET x = NULL WHERE id = 3")), "ok");
  expect_same(queries, "after another connection's commit");
  // A read-only snapshot keeps its rows while another connection commits.
  ASSERT_EQ(outcome(compiled_->execute("BEGIN READ ONLY")), "ok");
  // Both snapshots must be open before the DELETE below. If one connection began after it, the two
  // would rightly differ on row 100.
  ASSERT_EQ(outcome(general_->execute("BEGIN READ ONLY")), "ok");
  expect_same(queries, "BEGIN READ ONLY");
  ASSERT_EQ(outcome(writer_.execute("DELETE FROM t WHERE id = 100")), "ok");
  expect_same(queries, "BEGIN READ ONLY after a concurrent commit");
  ASSERT_EQ(outcome(compiled_->execute("COMMIT")), "ok");
  ASSERT_EQ(outcome(general_->execute("COMMIT")), "ok");

  // One writer at a time: each connection's write transaction in turn.
  std::vector<std::string> seen[2];
  // The answers are collected and compared afterwards, because the two write transactions can't be
  // open together and so can't be compared query by query.
  Connection* connections[2] = {&*compiled_, &*general_};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(outcome(connections[i]->execute("BEGIN")), "ok");
    ASSERT_EQ(outcome(connections[i]->execute("INSERT INTO t VALUES (101, 31, 'own', 2.5)")), "ok");
    for (const Query& q : queries) {
      for (int round = 0; round < 2; ++round) seen[i].push_back(render(*connections[i], q));
    }
    // Takes row 101 out again, so the second connection can insert the same id and the same unique
    // x = 31 and starts from the same rows as the first.
    ASSERT_EQ(outcome(connections[i]->execute("ROLLBACK")), "ok");
  }
  ASSERT_EQ(seen[0].size(), seen[1].size());
  for (std::size_t i = 0; i < seen[0].size(); ++i) {
    // Each query leaves two entries, one per round, so entry i belongs to query i / 2: entries 4
    // and 5 are both query 2.
    EXPECT_EQ(seen[0][i], seen[1][i]) << "BEGIN: " << queries[i / 2].sql;
  }
}

// Inside BEGIN the scan form reads the transaction's uncommitted entries:
// both roads agree through savepoints, ROLLBACK TO and a failed statement
// that leaves the transaction unusable.
TEST_F(CompiledSelect, WriteTransactionRoadsAgreeThroughSavepointsAndFailures) {
  // The ids and ranges are picked to touch what the steps change: id 3 is updated, 300 is
  // inserted, and the range from 38 to 400 covers the deleted 39 and 40 as well as 300 and the
  // refused 301.
  const std::vector<Query> queries = {
      {"SELECT * FROM t WHERE id = $1", {Value::integer(3)}},
      {"SELECT * FROM t WHERE id = $1", {Value::integer(300)}},
      {"SELECT id, name FROM t WHERE id > $1 AND id <= $2", {Value::integer(38), Value::integer(400)}},
      {"SELECT id FROM t WHERE x = $1", {Value::integer(3)}},
      {"SELECT id, x FROM t WHERE x > $1", {Value::integer(10)}},
  };
  // ROLLBACK TO has to bring back id 39 and the old row 3 but keep row 300, which was inserted
  // before the savepoint. The DELETE after it checks that the transaction can still write. The
  // final ROLLBACK leaves the database as the next connection in the loop needs it.
  const char* steps[] = {
      "BEGIN",
      "INSERT INTO t VALUES (300, NULL, 'w', 1.5)",
      "SAVEPOINT s",
      "UPDATE t SET x = NULL, name = 'u' WHERE id = 3",
      "DELETE FROM t WHERE id = 39",
      "ROLLBACK TO s",
      "DELETE FROM t WHERE id = 40",
      // The second row repeats a key after the first was written: the
      // statement fails and leaves the transaction failed.
      "INSERT INTO t VALUES (301, NULL, 'f', 0.5), (1, NULL, 'dup', 0.5)",
      "ROLLBACK",
  };
  std::vector<std::string> seen[2];
  Connection* connections[2] = {&*compiled_, &*general_};
  for (int i = 0; i < 2; ++i) {
    for (const char* step : steps) {
      // A step adds six entries, its own outcome and then the five queries. The entry numbers used
      // in the last checks depend on this layout: entry 8 is 6 + 2, the second query (id = 300)
      // after the INSERT, which is step 1 counting from 0.
      seen[i].push_back(std::string(step) + ": " + outcome(connections[i]->execute(step)));
      for (const Query& q : queries) seen[i].push_back(render(*connections[i], q));
    }
  }
  ASSERT_EQ(seen[0].size(), seen[1].size());
  for (std::size_t i = 0; i < seen[0].size(); ++i) EXPECT_EQ(seen[0][i], seen[1][i]);
  // The uncommitted row is seen, and the failed statement's error reaches
  // the next SELECT.
  EXPECT_EQ(seen[0][8], "id,x,name,r, -> [300|NULL|w|1.5]");
  // Nine steps of six entries make 54, so this is entry 47, the last query after the failing
  // INSERT and just before the entries of ROLLBACK. Adding a step or a query at the end moves it.
  EXPECT_NE(seen[0][seen[0].size() - 7].find("earlier mutation failed"), std::string::npos);
}

TEST_F(CompiledSelect, WriteTransactionSeesItsOwnRows) {
  ASSERT_EQ(outcome(compiled_->execute("BEGIN")), "ok");
  const Query q{"SELECT id, name FROM t WHERE id = $1", {Value::integer(500)}};
  // Asked before the INSERT on purpose: if this empty answer were kept and used again inside the
  // transaction, the next check would miss the new row.
  EXPECT_EQ(render(*compiled_, q), "id,name, ->");
  ASSERT_EQ(outcome(compiled_->execute("INSERT INTO t VALUES (500, NULL, 'new', 1.0)")), "ok");
  EXPECT_EQ(render(*compiled_, q), "id,name, -> [500|new]");
  ASSERT_EQ(outcome(compiled_->execute("ROLLBACK")), "ok");
  // The same query a third time, now against a result that held the row: the answer must follow
  // the rollback and be empty again.
  EXPECT_EQ(render(*compiled_, q), "id,name, ->");
}

// Both roads walk a key prefix the same way, so the walk is held against a
// WHERE no key answers (`src + 0`), which every row must pass on its own.
TEST_F(CompiledSelect, KeyPrefixWalksKeepTheRowsAFullScanKeeps) {
  // Adds a fourth row under src = 1 and a source 3 with a single row. Source 3 sorts last, so its
  // walk ends because the tree ends and not because a later key differs.
  ASSERT_EQ(outcome(writer_.execute("INSERT INTO e VALUES (1, 5, 'causes', 0.125), (3, 1, 'similar_to', 0.5)")), "ok");
  for (const char* where : {"src = 1", "src = 1 AND w > 0.3", "src = 1 AND dst = 2", "dst = 2 AND src = 1",
                            "src = 1 AND kind = 'causes'", "src = 1 AND src = 2", "src = 3 AND w >= 0.5"}) {
    std::string scanned = where;
    // Adding 0 doesn't change the value but hides the column from the key lookup, so the rewritten
    // clause must select the same rows. The 6 is the length of `src = `. A clause without that
    // text would make `replace` throw, so each entry in the list has to contain it.
    scanned.replace(scanned.find("src = "), 6, "src + 0 = ");
    for (Connection* c : {&*compiled_, &*general_}) {
      const Query keyed{std::string("SELECT * FROM e WHERE ") + where, {}};
      const Query full{"SELECT * FROM e WHERE " + scanned, {}};
      // Rows are compared in order too, so a prefix walk must hand them on in the order in which
      // the scan meets them.
      EXPECT_EQ(render(*c, keyed), render(*c, full)) << where;
    }
  }
}

TEST_F(CompiledSelect, KeyLookupParameters) {
  const char* sql = "SELECT id, name FROM t WHERE id = $1";
  // The expected texts are written out here, so a mistake shared by both roads would still be
  // caught. 4.0 finds the integer key 4, while 4.5 equals no integer and NULL equals nothing, so
  // both give an empty result and no error.
  const struct {
    std::vector<Value> params;
    const char* expected;
  } cases[] = {
      {{}, "error: parameter count mismatch: expected 1, got 0"},
      {{Value()}, "id,name, ->"},
      {{Value::integer(999)}, "id,name, ->"},
      {{Value::integer(4)}, "id,name, -> [4|n0]"},
      {{Value::real(4.0)}, "id,name, -> [4|n0]"},
      {{Value::real(4.5)}, "id,name, ->"},
  };
  for (const auto& c : cases) {
    // Two runs in a row with the same parameters are what makes a key lookup keep its result, so
    // the second round covers that path, the parameter count error included.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(render(*compiled_, Query{sql, c.params}), c.expected) << c.params.size();
    }
  }
  // The answer for a TEXT value against an INTEGER key isn't spelled out here; the general road
  // decides it.
  const Query text_key{sql, {Value::text("5")}};
  EXPECT_EQ(render(*compiled_, text_key), render(*general_, text_key));
}

// A lookup by key keeps its result only once the same parameters come twice
// in a row; every other list is kept at once. Each step is a store (S, with
// `when_repeated`, or s without) or a lookup (L hit, l miss) at generation 1
// (after `@2`: generation 2).
TEST(ResultCacheRule, KeepsRepeatedKeysAndEveryOtherList) {
  const Value one = Value::integer(1), two = Value::integer(2), zero = Value::integer(0), null = Value();
  const Value text = Value::text("1"), real = Value::real(1.0);
  // `op` is the letter explained above. `params` is unused for '@', and a step that expects a hit
  // needs at least one parameter, because the check looks for one row.
  struct Step {
    char op;
    std::vector<Value> params;
  };
  // The opening steps show the rule. The first S of 1 keeps nothing, so the lookup after it
  // misses; the second S in a row keeps it, and L hits. One S of 2 doesn't displace the kept 1,
  // but two of NULL do, and NULL must not then answer for 0. The last steps store 2 without the
  // rule, which hits at once and misses when the generation changes.
  const std::vector<Step> steps = {
      {'l', {one}},  {'S', {one}},  {'l', {one}},  {'S', {one}},  {'L', {one}},  {'l', {two}},
      {'S', {two}},  {'L', {one}},  {'S', {one}},  {'L', {one}},  {'l', {two}},  {'S', {null}},
      {'S', {null}}, {'L', {null}}, {'l', {zero}}, {'l', {one}},  {'S', {zero}}, {'S', {zero}},
      {'L', {zero}}, {'l', {null}}, {'l', {}},     {'S', {one, null}}, {'S', {one, null}},
      {'L', {one, null}}, {'l', {one}}, {'l', {null, one}},
      // Lists holding other types are kept at once and compared exactly.
      {'S', {text}}, {'L', {text}}, {'l', {one}}, {'l', {real}}, {'S', {real}}, {'L', {real}},
      {'l', {text}},
      // Without the rule a key is kept at once; a new generation misses.
      {'s', {two}},  {'L', {two}},  {'@', {}},    {'l', {two}},  {'s', {two}},  {'L', {two}},
  };
  ResultCache cache;
  std::uint64_t generation = 1;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    QueryResult result;
    result.columns = {"v"};
    // The row repeats the first parameter, so a hit can be checked to belong to the list that was
    // asked for and not to some other kept entry.
    if (!step.params.empty()) result.rows.push_back(Row{step.params[0]});
    switch (step.op) {
      case 'S': cache.store(generation, step.params, result, true); break;
      case 's': cache.store(generation, step.params, result); break;
      // Nothing is cleared here: the cache has to notice by itself that the generation it is asked
      // about differs from the one it stored under.
      case '@': generation = 2; break;
      default: {
        const std::optional<QueryResult> hit = cache.lookup(generation, step.params);
        ASSERT_EQ(hit.has_value(), step.op == 'L') << "step " << i;
        if (hit) {
          ASSERT_EQ(hit->rows.size(), 1u) << "step " << i;
          EXPECT_EQ(row_text(hit->rows[0]), row_text(result.rows[0])) << "step " << i;
        }
      }
    }
  }
}

// Lookups by key with keys repeated, changing, NULL, REAL and TEXT, at one
// snapshot and across another connection's commits, answer as the general
// road does (a write transaction keeps no results).
TEST_F(CompiledSelect, RepeatedKeyLookupsAnswerAsTheGeneralRoad) {
  const char* sql = "SELECT * FROM t WHERE id = $1";
  // The order matters: three 4s in a row, a single 5 between 4s, NULL twice and then 0, 4.0 twice
  // and then the text "4", and an absent key twice. Each neighbour could be mistaken for the one
  // before it if values were compared loosely or NULL were treated as zero.
  const std::vector<Value> keys = {Value::integer(4), Value::integer(4), Value::integer(4), Value::integer(5),
                                   Value::integer(4), Value::integer(4), Value(),           Value(),
                                   Value::integer(0), Value::real(4.0),  Value::real(4.0),  Value::text("4"),
                                   Value::integer(4), Value::integer(999), Value::integer(999)};
  for (const char* form : {"autocommit", "BEGIN READ ONLY"}) {
    const bool in_txn = std::string_view(form) != "autocommit";
    if (in_txn) {
      ASSERT_EQ(outcome(compiled_->execute(form)), "ok");
      ASSERT_EQ(outcome(general_->execute(form)), "ok");
    }
    // The writer commits a new name for row 4 after each pass. In autocommit the second pass must
    // show it. In the read-only transaction, both connections must still give the same answer.
    for (int pass = 0; pass < 2; ++pass) {
      for (const Value& key : keys) {
        const Query q{sql, {key}};
        EXPECT_EQ(render(*compiled_, q), render(*general_, q)) << form << " pass " << pass << " " << key.to_display();
      }
      // The name records the form and the pass, so a stale row tells which commit it came from.
      // The last one written is 'BEGIN READ ONLY1', which is the name expected after the loop.
      const std::string name = std::string("'") + form + std::to_string(pass) + "'";
      ASSERT_EQ(outcome(writer_.execute("UPDATE t SET name = " + name + " WHERE id = 4")), "ok");
    }
    if (in_txn) {
      ASSERT_EQ(outcome(compiled_->execute("COMMIT")), "ok");
      ASSERT_EQ(outcome(general_->execute("COMMIT")), "ok");
    }
  }
  // The last update is seen once the transactions end.
  EXPECT_EQ(render(*compiled_, Query{sql, {Value::integer(4)}}), "id,x,name,r, -> [4|4|BEGIN READ ONLY1|4.5]");
}

TEST_F(CompiledSelect, ResultCacheAnswersTheSameSnapshotWithoutReading) {
  // Selects ids 6, 8 and 9, few enough rows for the result to be kept.
  const Query q{"SELECT id, name FROM t WHERE x > $1 AND x <= $2", {Value::integer(5), Value::integer(9)}};
  const std::string first = render(*compiled_, q);
  const std::uint64_t before = scanned();
  EXPECT_EQ(render(*compiled_, q), first);
  EXPECT_EQ(scanned(), before) << "a second run at the same snapshot reads nothing";

  // Other parameter values are not answered from the kept result.
  const Query other{q.sql, {Value::integer(5), Value::real(9.0)}};
  // 9.0 bounds the same rows as 9, but a list of values with another type is a different list, so
  // the kept result must not answer it.
  EXPECT_EQ(render(*compiled_, other), render(*general_, other));
  EXPECT_GT(scanned(), before);

  // Row 8 is inside the range and its name changes from 'n0' to 'late', so the fresh answer must
  // also differ in its text from the first one.
  ASSERT_EQ(outcome(writer_.execute("UPDATE t SET name = 'late' WHERE x = 8")), "ok");
  const std::uint64_t after_commit = scanned();
  EXPECT_EQ(render(*compiled_, q), render(*general_, q));
  EXPECT_GT(scanned(), after_commit) << "after a commit the plan runs again";
  EXPECT_NE(render(*compiled_, q), first);

  // 2341 rows are over the limit: every run reads again.
  const Query all{"SELECT id FROM big WHERE id > $1", {Value::integer(0)}};
  EXPECT_EQ(render(*compiled_, all), render(*general_, all));
  // The counter is read after a complete run of the same query, so if that run's result had been
  // kept, the next one would add nothing. At least one entry per row must be counted instead.
  const std::uint64_t big_before = scanned();
  ASSERT_EQ(compiled_->query(all.sql, all.params)->rows.size(), 2341u);
  EXPECT_GE(scanned(), big_before + 2341);

  // A bounded run is charged for its reads, kept result or not.
  const Query named{"SELECT name FROM t WHERE id > $1", {Value::integer(0)}};
  // Run once without a budget, so that a result may already be kept when the bounded run comes.
  // Handing that result out without charging for it would let the bounded run succeed.
  ASSERT_TRUE(compiled_->query(named.sql, named.params));
  {
    auto budget = std::make_shared<ReadBudget>();
    budget->max_value = 1 << 20;
    // Forty names cost more than the 16 remaining here, so the run has to fail while it gathers
    // its rows.
    budget->remaining = 16;
    ReadBudgetScope scope(budget);
    const std::string bounded = render(*compiled_, named);
    EXPECT_NE(bounded.find("read materialization budget exceeded"), std::string::npos) << bounded;
  }
  {
    auto budget = std::make_shared<ReadBudget>();
    budget->max_value = 1 << 20;
    // A new budget, because the one above has already been drawn on. Only the first 30 characters
    // of the two answers are compared, so the messages may differ further on.
    budget->remaining = 16;
    ReadBudgetScope scope(budget);
    EXPECT_EQ(render(*general_, named).substr(0, 30), render(*compiled_, named).substr(0, 30));
  }

  // A volatile query is never answered from the cache.
  auto t1 = compiled_->query("SELECT CLOCK_TIMESTAMP()");
  auto t2 = compiled_->query("SELECT CLOCK_TIMESTAMP()");
  ASSERT_TRUE(t1 && t2);
  // The two readings come from separate runs and must differ; equal texts would mean that the
  // second was answered from the first.
  EXPECT_NE(t1->rows[0][0].to_display(), t2->rows[0][0].to_display());
}

TEST_F(CompiledSelect, TwoRunsInOneTransactionSeeTheSameNow) {
  ASSERT_EQ(outcome(compiled_->execute("BEGIN READ ONLY")), "ok");
  // NOW() is fixed for the length of a transaction, unlike CLOCK_TIMESTAMP(). A compiled run must
  // therefore take its time from the transaction and not from its own start.
  auto first = compiled_->query("SELECT NOW()");
  auto second = compiled_->query("SELECT NOW()");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->rows[0][0].to_display(), second->rows[0][0].to_display());
  ASSERT_EQ(outcome(compiled_->execute("COMMIT")), "ok");
}

TEST_F(CompiledSelect, DirectReadAndRowStreamGiveTheGeneralRows) {
  Session& session = compiled_->session_for_internal_use();
  // The first three have no WHERE and must be served by both entry points. The last has one and
  // must be refused by both, and a refusal means that nothing has been read or reported yet.
  for (const char* sql : {"SELECT * FROM t", "SELECT name, id FROM t", "SELECT id * 2, q FROM p",
                          "SELECT id FROM t WHERE id < 3"}) {
    auto parsed = frontend::parse_statement(sql, false);
    ASSERT_TRUE(parsed);
    const SharedPlan plan = compile_fast_path_plan(session, *parsed);
    ASSERT_TRUE(plan) << sql;
    const std::string expected = render(*general_, Query{sql, {}});

    auto snapshot = db_->begin_read();
    // The direct read borrows the snapshot and is done when the call returns. The stream below is
    // handed a transaction of its own, because its rows are pulled after the call.
    auto direct = plan->execute_in_read_snapshot(*snapshot, session, *parsed, {});
    auto stream = plan->stream_rows(db_->begin_read(), session, *parsed, {});
    ASSERT_TRUE(stream);
    if (std::string_view(sql).find("WHERE") != std::string_view::npos) {
      EXPECT_FALSE(direct) << "a WHERE clause keeps the direct read off";
      // For a refused statement `returned` must be set and `stream` empty, so the caller can go on
      // by another road.
      EXPECT_TRUE(stream->returned && !stream->stream);
      continue;
    }
    // Two levels are checked: the outer one says whether the plan served the statement at all, the
    // inner one whether the run succeeded. An empty outer value is a refusal and not an error.
    ASSERT_TRUE(direct && *direct) << sql;
    std::string got;
    for (const std::string& column : (*direct)->as_query()->columns) got += column + ",";
    got += " ->";
    for (const Row& row : (*direct)->as_query()->rows) got += " [" + row_text(row) + "]";
    EXPECT_EQ(got, expected) << sql;

    ASSERT_TRUE(stream->stream) << sql;
    std::string streamed;
    for (const std::string& column : stream->stream->column_names()) streamed += column + ",";
    streamed += " ->";
    for (;;) {
      // `next` has three outcomes: an error, a row, or an empty value at the end. Only the empty
      // value ends the loop normally.
      auto row = stream->stream->next();
      ASSERT_TRUE(row) << row.error().message();
      if (!*row) break;
      streamed += " [" + row_text(**row) + "]";
    }
    EXPECT_EQ(streamed, expected) << sql;
  }

  // An unknown name is left to the general road, which reports it.
  auto unknown = frontend::parse_statement("SELECT nope + 1 FROM p", false);
  auto unknown_snapshot = db_->begin_read();
  // The plan must decline and not report the unknown name itself, so the message can't differ from
  // the general road's.
  EXPECT_FALSE(compile_fast_path_plan(session, *unknown)->execute_in_read_snapshot(*unknown_snapshot, session,
                                                                                  *unknown, {}));

  auto parsed = frontend::parse_statement("SELECT * FROM t", false);
  const SharedPlan plan = compile_fast_path_plan(session, *parsed);
  auto tripped = db_->begin_read();
  tripped->cancel_token = std::make_shared<CancelToken>();
  // Tripped before the read begins, so the cancellation must be noticed during the run.
  tripped->cancel_token->trip();
  auto direct = plan->execute_in_read_snapshot(*tripped, session, *parsed, {});
  // A cancelled read is served and failed. If it came back as a refusal, the caller would run the
  // statement again on the general road in spite of the cancellation.
  ASSERT_TRUE(direct && !*direct);
  EXPECT_EQ(direct->error().message(), "storage error: the operation was cancelled");
}

// Keeps what execute_streamed hands on, rendered as `render` renders a
// result; stops after `stop_after` rows, and runs `on_row` after each.
class RenderingReceiver final : public RowReceiver {
 public:
  // With the default limit the receiver never asks to stop for any result these tests can make.
  explicit RenderingReceiver(std::size_t stop_after = SIZE_MAX) : stop_after_(stop_after) {}
  // Counts its calls so that a test can tell no columns (a failed statement, or one without rows)
  // from columns handed on twice.
  bool columns(const std::vector<std::string>& names) override {
    ++column_calls;
    for (const std::string& column : names) text += column + ",";
    text += " ->";
    return true;
  }
  bool row(Row& row) override {
    text += " [" + row_text(row) + "]";
    if (on_row) on_row();
    // The row is rendered and counted before the answer is given, so the one that reaches the
    // limit is included: with a limit of 3, the third call makes `rows` 3 and returns false.
    return ++rows < stop_after_;
  }
  std::string text;
  std::size_t rows = 0;
  int column_calls = 0;
  std::function<void()> on_row;

 private:
  std::size_t stop_after_;
};

// Gives the text that `render` would give. On failure the rows received so far are dropped from
// it, because `render` shows only the error; a test that cares about them reads the receiver
// instead.
std::string streamed_render(Connection& connection, const std::string& sql, RenderingReceiver& receiver) {
  auto result = connection.execute_streamed(sql, receiver);
  if (!result) return "error: " + result.error().message();
  // Rows must reach the caller by one way only. If the returned result still held some, they would
  // have been delivered twice or kept in memory for nothing. `as_query` can be null for a
  // statement that isn't a query.
  if (const QueryResult* rows = result->as_query(); rows != nullptr && !rows->rows.empty()) {
    return "rows left in the result";
  }
  return receiver.text;
}

TEST_F(CompiledSelect, StreamedRowsAreTheRowsOfTheGeneralRoad) {
  // The direct read, the scan form's stored-byte walk, planned scan, key
  // lookup and covering index, and shapes that are run whole and handed on.
  const std::vector<std::string> statements = {
      "SELECT * FROM t", "SELECT name, id * 2 FROM t", "SELECT * FROM big",
      "SELECT id, r FROM t WHERE name = 'n1'", "SELECT * FROM t WHERE id > 30 AND id <= 35",
      "SELECT name FROM t WHERE id = 7", "SELECT x FROM t WHERE x > 3", "SELECT id FROM t WHERE id > 99",
      "SELECT * FROM t ORDER BY r DESC LIMIT 4", "SELECT a.c, b.d FROM a JOIN b ON a.id = b.id",
      "SELECT count(*) FROM t", "SELECT c FROM a UNION SELECT c FROM b", "SELECT id FROM nope"};
  for (const char* begin : {"", "BEGIN READ ONLY", "BEGIN"}) {
    const std::string_view form = *begin == 0 ? "autocommit" : begin;
    if (*begin != 0) {
      ASSERT_EQ(outcome(compiled_->execute(begin)), "ok");
    }
    for (const std::string& sql : statements) {
      RenderingReceiver receiver;
      // Only `compiled_` is inside the transaction. It writes nothing there, so the committed rows
      // that `general_` reads on its own are the right answer in each form.
      EXPECT_EQ(streamed_render(*compiled_, sql, receiver), render(*general_, Query{sql, {}}))
          << form << ": " << sql;
      // At most one and not exactly one: the statement on a missing table fails before it has
      // columns to hand on.
      EXPECT_LE(receiver.column_calls, 1) << sql;
    }
    if (*begin != 0) {
      ASSERT_EQ(outcome(compiled_->execute("ROLLBACK")), "ok");
    }
  }

  // A statement without rows hands nothing on.
  RenderingReceiver none;
  // The update sets `q` to itself, so the table keeps its values while the statement still takes
  // the path of a write.
  ASSERT_TRUE(compiled_->execute_streamed("UPDATE p SET q = q WHERE id = 1", none));
  EXPECT_EQ(none.column_calls, 0);

  // A receiver that stops ends the statement early, as a success.
  for (const char* sql : {"SELECT * FROM big", "SELECT id FROM big WHERE id > 5", "SELECT * FROM big ORDER BY id"}) {
    // The three statements reach the receiver by different routes: a plain table read, a range on
    // the key and an ordered result. In each the count must be exactly 3, so no row may be handed
    // on after the receiver has said stop.
    RenderingReceiver first_three(3);
    ASSERT_TRUE(compiled_->execute_streamed(sql, first_three)) << sql;
    EXPECT_EQ(first_three.rows, 3u) << sql;
  }
}

TEST_F(CompiledSelect, AStreamedStatementFailsAsTheGeneralRoadAfterItsFirstRows) {
  // Division by zero at the third row: the rows before it were handed on,
  // the error is the general road's.
  const std::string sql = "SELECT id, 10 / (id - 3) FROM t";
  const std::string expected = render(*general_, Query{sql, {}});
  // Makes sure the general road does fail. If it returned rows, the comparison below would no
  // longer test an error.
  ASSERT_EQ(expected.rfind("error: ", 0), 0u) << expected;
  RenderingReceiver receiver;
  EXPECT_EQ(streamed_render(*compiled_, sql, receiver), expected);
  // Ids 1 and 2 divide by -2 and -1 and are handed on; id 3 divides by zero. The rows already
  // delivered stay delivered although the statement fails.
  EXPECT_EQ(receiver.rows, 2u);

  // Cancelled while rows are handed on: the statement ends with the
  // cancellation, and the next one runs.
  auto token = std::make_shared<CancelToken>();
  // The token is set on the database and not on one connection, so it applies to whatever runs
  // next as well.
  db_->set_cancel_token(token);
  RenderingReceiver cancelled;
  // Trips the token from inside the first row's callback, so the cancellation arrives while the
  // statement is certainly in progress. Later rows trip it again, to no further effect.
  cancelled.on_row = [&] { token->trip(); };
  auto result = compiled_->execute_streamed("SELECT * FROM big", cancelled);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "storage error: the operation was cancelled");
  EXPECT_GE(cancelled.rows, 1u);
  // The number of rows between the trip and the stop isn't fixed by the test. It only asks that
  // the stream ends before the table does.
  EXPECT_LT(cancelled.rows, 2341u);
  // Must come before the next query, because the token stays tripped and would cancel that one
  // too.
  db_->set_cancel_token(nullptr);
  EXPECT_EQ(rows_of("SELECT id FROM big WHERE id = 2341"), "2341");
}

// A read source that records which trees were read and how many entries the
// walks handed on.
class RecordingSource final : public plan::EntrySource {
 public:
  // Holds on to the caller's transaction by reference, so the transaction has to outlive the
  // source.
  explicit RecordingSource(ReadTxn& txn) : inner_(txn) {}
  Result<void, SqlError> walk(std::string_view tree, plan::EntryBytes start, plan::EntryStep& step) override {
    trees.emplace_back(tree);
    return inner_.walk_with(tree, start, [&](plan::EntryBytes k, plan::EntryBytes v) -> Result<bool, SqlError> {
      // Counted before the step decides, so the entry that makes the walk stop is included. The
      // count is of entries handed on, not of rows produced.
      ++visited;
      return step.entry(k, v);
    });
  }
  // Adds a name to `trees` but leaves `visited` alone, since that counts walked entries only.
  Result<std::optional<SecretBuffer>, SqlError> get(std::string_view tree, plan::EntryBytes key) override {
    trees.emplace_back(tree);
    return inner_.get(tree, key);
  }
  Result<std::uint64_t, SqlError> entry_count(std::string_view tree) override { return inner_.entry_count(tree); }
  bool interrupted() const override { return inner_.interrupted(); }

  std::vector<std::string> trees;
  std::size_t visited = 0;

 private:
  plan::ReadSource inner_;
};

TEST_F(CompiledSelect, CoveringWalkReadsTheIndexAlone) {
  Session& session = compiled_->session_for_internal_use();
  // For `x > 5 AND x <= 9` the walk meets 5, 6, 8, 9 and 10, which makes five entries, as no row
  // has x = 7. Rows come in index order, so `x < 3` starts with id 13, whose x is 0. `id <> 12`
  // can be tested without the table because the id is in the index entry.
  const struct {
    const char* sql;
    const char* rows;
    std::size_t visited;  // index entries handed on (0: not checked)
  } cases[] = {
      // Seeks to x = 5, skips it, stops at x = 10.
      {"SELECT id FROM t WHERE x > 5 AND x <= 9", "6, 8, 9", 5},
      {"SELECT x, id FROM t WHERE x > 5 AND x <= 9", "6|6, 8|8, 9|9", 5},
      // The NULL x rows sort first but satisfy no bound.
      {"SELECT id FROM t WHERE x < 3", "13, 1, 2", 0},
      // The unique index keeps the primary key in the entry value.
      {"SELECT id, x FROM t WHERE x = 3", "3|3", 0},
      {"SELECT id FROM t WHERE x >= 11 AND id <> 12", "11", 0},
  };
  for (const auto& c : cases) {
    auto parsed = frontend::parse_statement(c.sql, false);
    ASSERT_TRUE(parsed);
    // Goes straight to the plan layer and not through a connection, because this is where a source
    // of the test's own can be put in.
    const auto prepared =
        plan::prepare_single_table_select(session.catalog, *parsed->as<frontend::SelectQuery>()->body.as_select());
    ASSERT_TRUE(prepared) << c.sql;
    auto txn = db_->begin_read();
    RecordingSource source(*txn);
    auto result = plan::run_single_table_select(*prepared, source, nullptr);
    ASSERT_TRUE(result) << result.error().message();
    std::string rows;
    for (const Row& row : result->rows) rows += (rows.empty() ? "" : ", ") + row_text(row);
    EXPECT_EQ(rows, c.rows) << c.sql;
    // The list has to hold exactly one name: a second walk, or a fetch from `t` for one of the
    // rows, would make it longer.
    EXPECT_EQ(source.trees, std::vector<std::string>{"__idx_t___uq_t_0"}) << c.sql;
    if (c.visited != 0) {
      EXPECT_EQ(source.visited, c.visited) << c.sql;
    }
    EXPECT_EQ(render(*compiled_, Query{c.sql, {}}), render(*general_, Query{c.sql, {}})) << c.sql;
  }
}

TEST_F(CompiledSelect, CompoundForm) {
  // Two NULLs count as equal here. For EXCEPT ALL, the right side's single (x, 2) cancels one of
  // the two on the left, so one remains. In the last case only row 3 differs between the tables,
  // since 'A' and 'a' match under NOCASE. The spelling shown is the one met first, hence [A].
  const struct {
    const char* sql;
    const char* rows;
  } cases[] = {
      // NOCASE: 'A' and 'a' are one row; a row in both arms appears once.
      {"SELECT c FROM a UNION SELECT c FROM b", "c, -> [A] [x] [NULL] [y]"},
      // Every row, the first arm first.
      {"SELECT c FROM a UNION ALL SELECT c FROM b", "c, -> [A] [x] [x] [NULL] [a] [x] [y] [NULL]"},
      {"SELECT c, d FROM a EXCEPT ALL SELECT c, d FROM b", "c,d, -> [x|2]"},
      {"SELECT c FROM a INTERSECT SELECT c FROM b", "c, -> [A] [x] [NULL]"},
      {"SELECT * FROM a EXCEPT SELECT * FROM b", "id,c,d, -> [3|x|2]"},
  };
  Session& session = compiled_->session_for_internal_use();
  for (const auto& c : cases) {
    auto parsed = frontend::parse_statement(c.sql, false);
    ASSERT_TRUE(parsed);
    const SharedPlan plan = compile_fast_path_plan(session, *parsed);
    const auto* select = dynamic_cast<const CompiledSelectPlan*>(plan.get());
    // Without this check the comparison below could pass with both connections on the general
    // road.
    ASSERT_TRUE(select != nullptr && select->has_compound_form()) << c.sql;
    EXPECT_EQ(render(*compiled_, Query{c.sql, {}}), c.rows) << c.sql;
    EXPECT_EQ(render(*general_, Query{c.sql, {}}), c.rows) << c.sql;

    // A rerun at the same generation reads no table even without the result
    // cache: the arms are kept per generation.
    auto form = CompoundForm::plan(session.catalog, *parsed->as<frontend::SelectQuery>());
    ASSERT_TRUE(form);
    // Built by hand with only the compound form, so that the kept arms are tested on their own and
    // the plan's result cache can't hide a second read.
    const CompiledSelectPlan uncached(false, std::nullopt, *form, nullptr);
    // Both runs use this one transaction, so nothing can change the generation between them.
    auto txn = db_->begin_read();
    const AdmittedTxn admitted{nullptr, txn.get()};
    auto first = uncached.execute(session, *parsed, {}, admitted);
    ASSERT_TRUE(first) << first.error().message();
    const std::uint64_t before = scanned();
    auto again = uncached.execute(session, *parsed, {}, admitted);
    ASSERT_TRUE(again);
    EXPECT_EQ(scanned(), before) << c.sql;
    EXPECT_EQ(again->as_query()->rows.size(), first->as_query()->rows.size());
  }
  // A compound with an ORDER BY of its own is not served by the form.
  auto ordered = frontend::parse_statement("SELECT c FROM a UNION SELECT c FROM b ORDER BY 1", false);
  const SharedPlan ordered_plan = compile_fast_path_plan(session, *ordered);
  const auto* select = dynamic_cast<const CompiledSelectPlan*>(ordered_plan.get());
  // Either outcome is right: no plan at all, or a plan that lacks this form. In both cases the
  // ORDER BY is left to code that applies it.
  EXPECT_TRUE(select == nullptr || !select->has_compound_form());
}

// A plan that records the per-thread state it runs under, then fails or runs
// the statement on the general road in the admitted transaction.
struct ProbePlan final : CompiledPlan {
  // `clock_free` decides what the plan says it needs, and `fail` whether it ends in an error after
  // recording. The recorded fields are mutable because `execute` is const.
  ProbePlan(bool clock_free, bool fail) : clock_free(clock_free), fail(fail) {}
  Result<ExecutionResult, SqlError> execute(Session& session, const frontend::Statement& stmt,
                                            std::span<const Value> params, AdmittedTxn txn) const override {
    seen_clock = eval::statement_clock();
    seen_zone = eval::current_session_zone().has_value();
    const auto installed = eval::statement_params();
    // Copied, because the installed list is only there during the run and the test looks at it
    // after the outer one has been put back.
    seen_params.assign(installed.begin(), installed.end());
    // True when a savepoint exists and already has its snapshot at the moment the plan starts,
    // which is the state a writing plan relies on.
    savepoint_ready = !session.savepoints.empty() && session.savepoints.back().snapshot != nullptr;
    if (fail) return std::unexpected(SqlError::InvalidValue{"probe failed"});
    // Only a write transaction gets the real statement. Otherwise the probe reports success
    // without touching a table.
    if (txn.write != nullptr) return execute_in_transaction(*txn.write, session, stmt, params);
    return ExecutionResult::done();
  }
  bool needs_parameter_scope() const override { return true; }
  bool is_clock_free() const override { return clock_free; }
  // The exact opposite of `is_clock_free`, so a probe asks either for no time at all or for the
  // statement's timestamp.
  bool needs_statement_timestamp() const override { return !clock_free; }

  bool clock_free;
  bool fail;
  mutable std::optional<std::int64_t> seen_clock;
  mutable bool seen_zone = false;
  mutable std::vector<Value> seen_params;
  mutable bool savepoint_ready = false;
};

TEST_F(CompiledSelect, RunInstallsOnlyWhatThePlanNeedsAndRestoresIt) {
  Session& session = compiled_->session_for_internal_use();
  auto select = frontend::parse_statement("SELECT 1", false);
  ASSERT_TRUE(select);
  const std::vector<Value> outer_params{Value::integer(7)};
  const std::vector<Value> run_params{Value::integer(1)};
  // Stands in for an enclosing statement. 1000, 2000 and 7 differ from anything the run would
  // install, so a cell that is left changed can be told from one that was restored.
  eval::StatementCells outer;
  outer.clock = 1000;
  outer.start = 2000;
  outer.params = outer_params;
  // The guard keeps these cells installed to the end of the test. `outer_params` is declared
  // earlier and so outlives it.
  auto guard = eval::StatementCellsGuard::install(outer);
  ASSERT_TRUE(guard);

  // No admitted transaction.
  const ProbePlan idle(true, false);
  auto refused = run_compiled_plan_body(session, idle, *select, run_params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), SqlError(SqlError::InvalidValue{"compiled statement has no admitted transaction"}).message());

  ASSERT_EQ(outcome(compiled_->execute("BEGIN READ ONLY")), "ok");
  for (const bool clock_free : {true, false}) {
    // The probe fails on purpose: the restoring must also happen when the run ends in an error.
    const ProbePlan probe(clock_free, true);
    EXPECT_FALSE(run_compiled_plan_body(session, probe, *select, run_params));
    ASSERT_EQ(probe.seen_params.size(), 1u);
    EXPECT_EQ(probe.seen_params[0].as_integer(), 1);
    if (clock_free) {
      EXPECT_EQ(probe.seen_clock, 1000) << "a clock-free run touches no time cell";
      EXPECT_FALSE(probe.seen_zone);
    } else {
      // The value comes from the transaction's start and not from the outer clock of 1000, so
      // statements in one transaction share it.
      EXPECT_EQ(probe.seen_clock, session.txn_start_micros) << "the transaction's timestamp";
      EXPECT_TRUE(probe.seen_zone);
    }
    // Everything as it was before the failed run.
    EXPECT_EQ(eval::statement_clock(), 1000);
    // The checks after the run cover the clock, the start, the zone and the parameters one by one,
    // since a run could restore some and forget others.
    EXPECT_EQ(eval::statement_start(), 2000);
    EXPECT_FALSE(eval::current_session_zone().has_value());
    ASSERT_EQ(eval::statement_params().size(), 1u);
    EXPECT_EQ(eval::statement_params()[0].as_integer(), 7);
  }
  ASSERT_EQ(outcome(compiled_->execute("COMMIT")), "ok");
}

TEST_F(CompiledSelect, WritingRunMaterialisesThePendingSavepoint) {
  Session& session = compiled_->session_for_internal_use();
  auto erase = frontend::parse_statement("DELETE FROM p WHERE id = 1", false);
  ASSERT_TRUE(erase);
  ASSERT_EQ(outcome(compiled_->execute("BEGIN")), "ok");
  // SAVEPOINT alone need not take a snapshot; what matters is that one exists before the first
  // write after it.
  ASSERT_EQ(outcome(compiled_->execute("SAVEPOINT s")), "ok");
  const ProbePlan probe(false, false);
  // The DELETE is run through the plan runner directly, so the snapshot must be made by the runner
  // and not by the usual way into the connection.
  auto ran = run_compiled_plan_body(session, probe, *erase, {});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(probe.savepoint_ready);
  EXPECT_EQ(rows_of("SELECT id FROM p"), "2, 3");
  ASSERT_EQ(outcome(compiled_->execute("ROLLBACK TO s")), "ok");
  // Row 1 is back only if the snapshot was taken before the DELETE. One taken after it would
  // restore the state without that row.
  EXPECT_EQ(rows_of("SELECT id FROM p"), "1, 2, 3");
  ASSERT_EQ(outcome(compiled_->execute("COMMIT")), "ok");
}

// Asks for the verdict on the parsed text and the session's catalog; the statement is never run. A
// parse error or another kind of statement gives false, but a parse error also fails the test, so
// it can't pass for an expected false.
bool cacheable(Connection& connection, const char* sql) {
  auto parsed = frontend::parse_statement(sql, false);
  EXPECT_TRUE(parsed) << sql;
  if (!parsed || parsed->kind() != frontend::StatementKind::Select) return false;
  return plan::query_is_cacheable(connection.session_for_internal_use().catalog,
                                  *parsed->as<frontend::SelectQuery>());
}

// A WHERE clause of one stored column compared with a constant (also after
// +, - or % by a literal) is tested on the stored bytes, on both roads; the
// same clause behind "AND id = id" goes to the evaluator. Both must agree,
// rows and errors, including a row stored before the column existed.
TEST_F(CompiledSelect, StoredByteTestsAnswerAsTheEvaluator) {
  // The forty seeded rows were stored before `late` existed and hold no bytes for it, so they must
  // be read as the default 4. They therefore match `late % 4 = 0`, while the two rows inserted
  // next, with NULL and 9, don't.
  ASSERT_EQ(outcome(writer_.execute("ALTER TABLE t ADD COLUMN late INTEGER DEFAULT 4")), "ok");
  // Negative values of `x` matter for the remainder: when it takes the sign of the dividend, -8 %
  // 3 is -2, which is what one of the clauses asks for.
  ASSERT_EQ(outcome(writer_.execute("INSERT INTO t (id, x, late) VALUES (200, -8, NULL), (201, -9, 9)")), "ok");
  for (const char* where : {"x % 3 = 1", "x % 3 = -2", "2 > x % 4", "x % 0 = 1", "x % 2.5 > 1", "x + 1 >= 10",
                            "late % 4 = 0", "r % 2 > 1", "x - 3 < 0", "id % 7 = 3", "x % 3 = $1"}) {
    const std::string tested = std::string("SELECT id FROM t WHERE ") + where;
    // `id` is the primary key and not NULL in these rows, so `id = id` is true and changes nothing
    // but the road by which the clause is decided.
    const std::string evaluated = tested + " AND id = id";
    for (const std::vector<Value>& params : {std::vector<Value>{Value::integer(1)}, std::vector<Value>{}}) {
      // Pairs each clause with the list that fits it: the one with `$1` runs with the value, the
      // others with none. A clause therefore runs once and not also with a wrong parameter count.
      if (params.empty() != (std::string(where).find('$') == std::string::npos)) continue;
      EXPECT_EQ(render(*compiled_, Query{tested, params}), render(*compiled_, Query{evaluated, params})) << where;
      EXPECT_EQ(render(*general_, Query{tested, params}), render(*general_, Query{evaluated, params})) << where;
    }
  }
}

// An INTEGER column at a fixed offset or first in the key, compared with
// INTEGER constants, is decided on its stored integer; every row that word cannot decide (a NULL
// before it, a row older than the column, an overflowing offset) and every
// other constant type takes the value test. Rows, errors and their order
// must match the evaluator's, also next to a value kept in overflow pages.
TEST_F(CompiledSelect, IntegerWordTestsAnswerAsTheEvaluator) {
  // Rows 1 to 3 of `v` are older than `e` and read it as 4; the later rows store NULL, -9, 12 and
  // 4. `e % 4 = 0` should thus find rows 1, 2, 3, 6 and 7, a mix of defaulted and stored values.
  ScriptOutcome setup = writer_.execute_script(R"(
    CREATE TABLE w (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT);
    CREATE TABLE v (id INTEGER PRIMARY KEY, a INTEGER);
    INSERT INTO v VALUES (1, 5), (2, -6), (3, NULL);
    ALTER TABLE v ADD COLUMN e INTEGER DEFAULT 4;
    INSERT INTO v VALUES (4, 7, NULL), (5, 8, -9), (6, NULL, 12), (7, -1, 4);
  )");
  ASSERT_FALSE(setup.error) << setup.error->message();
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const std::int64_t least = std::numeric_limits<std::int64_t>::min();
  // Row 2 has a NULL in front of `b`, so its `b` isn't where the other rows have it. Row 4 has a
  // text of 20000 characters after `b`, which is the value kept in overflow pages. The negative
  // numbers test the sign of the remainder.
  const std::vector<std::vector<Value>> rows = {
      {Value::integer(1), Value::integer(5), Value::integer(7), Value::text("x")},
      {Value::integer(2), Value(), Value::integer(-7), Value::text("y")},
      {Value::integer(3), Value::integer(-3), Value(), Value()},
      {Value::integer(4), Value::integer(0), Value::integer(-100), Value::text(std::string(20000, 'o'))},
      {Value::integer(5), Value::integer(2), Value::integer(100), Value()},
      {Value::integer(6), Value::integer(-9), Value::integer(-1), Value::text("w")},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(writer_.execute_params("INSERT INTO w VALUES ($1, $2, $3, $4)", row));
  }
  const struct {
    const char* where;
    std::vector<Value> params;
  } cases[] = {
      {"b % 3 = -1", {}},       {"-5 <= b % 7", {}},     {"b % -7 <> 0", {}},   {"b >= -100", {}},
      {"b <> 7", {}},           {"7 > b", {}},           {"b = 7.0", {}},       {"b < 7.5", {}},
      {"b % 2.0 = 1", {}},      {"b % 0 = 1", {}},       {"b - 3 < 0", {}},     {"a % 2 = 1", {}},
      {"b % 10 = $1", {Value::integer(-7)}},             {"b % 10 = $1", {Value::real(-7.0)}},
      {"a + 1 = $1", {Value::integer(3)}},               {"e % 4 = 0", {}},     {"e > 4", {}},
      {"a <= 5", {}},
  };
  for (const auto& c : cases) {
    // The clauses on `e` and the single `a <= 5` are meant for `v`, the rest for `w`. A new clause
    // on `v` has to be added to this test, or it will run against the wrong table.
    const char* table = c.where[0] == 'e' || std::string_view(c.where) == "a <= 5" ? "v" : "w";
    const std::string tested = std::string("SELECT id FROM ") + table + " WHERE " + c.where;
    const Query word{tested, c.params};
    const Query evaluated{tested + " AND id = id", c.params};
    // The expected answer comes from the general road with the evaluator deciding, so the shorter
    // clause is checked on both connections against a single reference.
    const std::string expected = render(*general_, evaluated);
    EXPECT_EQ(render(*compiled_, word), expected) << c.where;
    EXPECT_EQ(render(*general_, word), expected) << c.where;
  }

  // The extreme integers, in cells and keys: the word test leaves an
  // overflowing offset to the evaluator, which reports it.
  ASSERT_TRUE(writer_.execute_params("INSERT INTO w VALUES ($1, $2, $3, $4)",
                                     std::vector<Value>{Value::integer(7), Value::integer(1), Value::integer(most),
                                                        Value::text("m")}));
  // The smallest integer is the hard case for remainders: in C++ dividing it by -1 overflows, so
  // `b % -1` can't simply be computed. Its last three digits are 808, which is where the -808 in
  // the list comes from.
  ASSERT_TRUE(writer_.execute_params("INSERT INTO w VALUES ($1, $2, $3, $4)",
                                     std::vector<Value>{Value::integer(8), Value::integer(1), Value::integer(least),
                                                        Value::text("n")}));
  for (const std::int64_t id : {least, most}) {
    // Puts the extreme integers into the key as well. `b` and `c` are left out and so are NULL,
    // which means that these rows can't satisfy any clause on `b`.
    ASSERT_TRUE(writer_.execute_params("INSERT INTO w (id, a) VALUES ($1, $2)",
                                       std::vector<Value>{Value::integer(id), Value::integer(id % 5)}));
  }
  for (const char* where : {"b + 1 > 0", "b - 1 < 0", "b % -1 = 0", "b % 1000 = -808", "b > 0", "b % 3 = 1",
                            "id % 3 = 1", "id % 1000 <> -808", "2 < id % 4", "id + 1 > 0", "id - 1 < 0",
                            "id % -1 = 0", "id % 2.0 = 1", "id % 3 = 1.0"}) {
    // `b + 1` fails on the largest value and `b - 1` on the smallest, and likewise for `id`. The
    // expected text is then an error, and both roads must give the same one.
    const std::string tested = std::string("SELECT id FROM w WHERE ") + where;
    const std::string expected = render(*general_, Query{tested + " AND id = id", {}});
    EXPECT_EQ(render(*compiled_, Query{tested, {}}), expected) << where;
    EXPECT_EQ(render(*general_, Query{tested, {}}), expected) << where;
  }
}

// A key range whose bounds decide the whole WHERE clause is projected from
// the stored entries without the clause being evaluated again: rows, order
// and errors must be those of the same range behind "AND id = id" (which the
// filter decides) and of the general road, for every bound type and
// projection, over rows stored before a column existed and over the extreme
// keys; also when each result's rows go back to the connection's recycler
// and the next result (of another width) is assigned into them.
TEST_F(CompiledSelect, KeyRangesDecidedByTheirBoundsAnswerAsTheEvaluator) {
  ASSERT_EQ(outcome(writer_.execute("ALTER TABLE t ADD COLUMN late INTEGER DEFAULT 4")), "ok");
  ASSERT_EQ(outcome(writer_.execute("ALTER TABLE t ADD COLUMN bare TEXT")), "ok");
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const std::int64_t least = std::numeric_limits<std::int64_t>::min();
  // The neighbours of the two extremes are there too, so that a bound such as `id > most - 2` has
  // rows to return right at the end of the tree. `x` is NULL in all four, which the UNIQUE column
  // allows more than once.
  for (const std::int64_t id : {least, least + 1, most - 1, most}) {
    ASSERT_TRUE(writer_.execute_params(
        "INSERT INTO t (id, x, late, bare) VALUES ($1, NULL, $2, $3)",
        std::vector<Value>{Value::integer(id), Value::integer(id % 7), Value::text(std::string(30, 'b'))}));
  }
  // A connection of its own, so that rows given back by `recycled` never mix with the runs of
  // `compiled_`.
  Connection recycling = connect(db_);
  auto recycled = [&](const Query& q) {
    auto result = recycling.query(q.sql, q.params);
    std::string text = render_result(result);
    // The text has to be made first, because this moves the rows away. Any value left over from
    // them in a later result would show up in that result's comparison.
    if (result) recycling.row_recycler()->give(std::move(result->rows));
    return text;
  };
  // With 5.5 the range runs from 5.5 to 14.5 and takes ids 6 to 14. With most - 3, adding 9
  // overflows, so the clause must give the evaluator's error and not an empty range. 12 to 3 is
  // empty, SYMMETRIC swaps its bounds, and NOT BETWEEN leaves a piece at each end of the key.
  const struct {
    const char* where;
    std::vector<Value> params;
  } cases[] = {
      {"id BETWEEN $1 AND $1 + 9", {Value::integer(5)}},
      {"id BETWEEN $1 AND $1 + 9", {Value::real(5.5)}},
      {"id BETWEEN $1 AND $1 + 9", {Value::text("5")}},
      {"id BETWEEN $1 AND $1 + 9", {Value()}},
      {"id BETWEEN $1 AND $1 + 9", {Value::integer(most - 3)}},
      {"id BETWEEN $1 AND $2", {Value::integer(12), Value::integer(3)}},
      {"id BETWEEN $1 AND $2", {Value::real(2.5), Value::real(7.5)}},
      {"id BETWEEN $1 AND $2", {Value::integer(least), Value::integer(most)}},
      {"id BETWEEN $1 AND $2", {Value::text("3"), Value::text("x")}},
      {"id > $1 AND id <= $2", {Value::integer(38), Value::integer(most)}},
      {"id >= $1 AND id < $2", {Value::integer(least), Value::integer(0)}},
      {"id > $1", {Value::integer(most - 2)}},
      {"id < $1", {Value::integer(least + 2)}},
      {"id >= 3.5 AND id < 7", {}},
      {"id BETWEEN 5 AND 5", {}},
      {"id BETWEEN 5 AND NULL", {}},
      {"id BETWEEN SYMMETRIC 9 AND 5", {}},
      {"id NOT BETWEEN 5 AND 35", {}},
      {"5 <= id AND 9 >= id AND id < 20", {}},
  };
  // The widths change from one item list to the next, and some lists repeat or reorder columns or
  // take one added after the rows were stored. Recycled rows of one shape are thus filled with
  // another.
  for (const char* items : {"id, name", "*", "name, id * 2, late", "x, x, id", "late", "bare, r, id", "name"}) {
    for (const auto& c : cases) {
      const std::string tested = std::string("SELECT ") + items + " FROM t WHERE " + c.where;
      const std::string expected = render(*general_, Query{tested + " AND id = id", c.params});
      EXPECT_EQ(render(*compiled_, Query{tested, c.params}), expected) << items << " | " << c.where;
      EXPECT_EQ(recycled(Query{tested, c.params}), expected) << items << " | " << c.where;
      EXPECT_EQ(render(*general_, Query{tested, c.params}), expected) << items << " | " << c.where;
    }
  }
}

TEST_F(CompiledSelect, Cacheability) {
  ScriptOutcome setup = writer_.execute_script(R"(
    CREATE TABLE d (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, d DATE, x TIMESTAMP, j JSONB, tv TSVECTOR, v VECTOR(2));
    CREATE TABLE stamped (id INTEGER PRIMARY KEY, at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
  )");
  ASSERT_FALSE(setup.error) << setup.error->message();
  // Opened after the tables are made, because `cacheable` reads this session's catalog without
  // running a statement that could bring it up to date.
  Connection fresh = connect(db_);
  // Pairs of near neighbours mark the border: DATE of a fixed text is cacheable but not
  // DATE('now') or DATE of a column, and AGE with two arguments is but not with one, which counts
  // from the current date. A volatile call counts wherever it stands, in a subquery, a FILTER or
  // an EXISTS. `stamped` is refused although the query names no clock, as its column default has
  // one.
  const struct {
    const char* sql;
    bool cacheable;
  } cases[] = {
      {"SELECT NOW()", false},
      {"SELECT RANDOM()", false},
      {"SELECT CURRENT_TIMESTAMP", false},
      {"SELECT DATE('now')", false},
      {"SELECT DATE(d) FROM d", false},
      {"SELECT DATE()", false},
      {"SELECT AGE(x) FROM d", false},
      {"SELECT v <-> v FROM d", false},
      {"SELECT j @?_tz '$.a' FROM d", false},
      {"SELECT (SELECT RANDOM())", false},
      {"SELECT count(*) FILTER (WHERE RANDOM() > 0.5) FROM d", false},
      {"SELECT a FROM d WHERE EXISTS (SELECT 1 FROM d WHERE RANDOM() < 1)", false},
      {"SELECT * FROM stamped", false},
      {"SELECT * FROM information_schema.tables", false},
      {"SELECT * FROM nowhere", false},
      {"SELECT * FROM generate_series(1, 3)", false},
      {"SELECT 1 + $1", true},
      {"SELECT DATE('2024-01-01')", true},
      {"SELECT AGE(x, x) FROM d", true},
      {"SELECT j ->> 'a' FROM d", true},
      {"SELECT tv @@ to_tsquery('a') FROM d", true},
      {"SELECT ROW_NUMBER() OVER (ORDER BY a) FROM d", true},
      {"WITH c AS (SELECT 1) SELECT * FROM c", true},
      {"SELECT a FROM d WHERE b IN (SELECT a FROM d)", true},
      {"SELECT a FROM d UNION SELECT b FROM d", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cacheable(fresh, c.sql), c.cacheable) << c.sql;
}

}  // namespace
}  // namespace orvanta::sql::session::test
