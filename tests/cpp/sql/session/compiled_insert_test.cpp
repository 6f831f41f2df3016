// Compiled INSERT plans against the general road: two databases, one whose
// compiler answers no plan, run the same seeded statements and must give the
// same results or errors and the same stored bytes in every table and index
// tree; plus the trivial program's own cases and the parent-key memory of the
// write transaction.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/plan/access_path.h"
#include "sql/session/compiled_insert.h"
#include "sql/session/compiled_plan.h"
#include "sql/session/executors.h"
#include "sql/session/session.h"
#include "general_road.h"
#include "sql_e2e_support.h"
#include "txn/integrity_issue.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session::test::compiled_insert {
namespace {

// Checks that an INSERT served by a compiled program cannot be told apart from one served by the
// executor. Two Road objects hold separate databases with the same schema, and one stream of
// statements goes to both. After each statement the rendered answer and the visible rows are
// compared, and outside a transaction the stored tree bytes as well. The fixture tests then pin
// down which statements get a trivial or a direct program, and run rows that the program takes
// next to rows it must hand over. The last tests look at the parent keys a write transaction
// remembers, which must be dropped once the parent row may be gone.
constexpr const char* kSchema = R"(
  CREATE TABLE p (id INTEGER PRIMARY KEY, w INTEGER);
  CREATE TABLE ti (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b INTEGER, pid INTEGER REFERENCES p (id),
                   g INTEGER GENERATED ALWAYS AS (a * 2 + 1) STORED);
  CREATE INDEX ti_b ON ti (b);
  CREATE TABLE tn (id INTEGER PRIMARY KEY, a INTEGER, s INTEGER GENERATED ALWAYS AS (id + a) STORED);
  CREATE TABLE tm (id INTEGER PRIMARY KEY, name TEXT NOT NULL, r REAL, v BLOB);
  CREATE TABLE tu (id INTEGER PRIMARY KEY, n INTEGER, m INTEGER NOT NULL);
  CREATE TABLE src (id INTEGER PRIMARY KEY, name TEXT NOT NULL, r REAL, v BLOB);
  CREATE TABLE tb (id INTEGER PRIMARY KEY, f BOOLEAN NOT NULL, s TEXT DEFAULT 'd', n TEXT);
  CREATE TABLE tl (a INTEGER, b INTEGER, n TEXT, PRIMARY KEY (a, b));
  CREATE INDEX tl_b ON tl (b);
  CREATE INDEX tl_nb ON tl (n, b);
  CREATE TABLE te (s INTEGER NOT NULL, d INTEGER NOT NULL, k TEXT NOT NULL, w REAL DEFAULT 1.0, ev JSONB,
                   PRIMARY KEY (s, d, k));
  INSERT INTO p VALUES (1, 10), (2, 20), (3, 30);
  INSERT INTO src VALUES (100, 'x', 1.5, NULL), (101, 'y', NULL, NULL), (102, 'zz', -2.0, NULL);
)";

// Names the tables of kSchema. A table added to the schema has to be added here too, or its rows
// and trees go uncompared.
constexpr const char* kTables[] = {"p", "ti", "tn", "tm", "tu", "src", "tb", "tl", "te"};

// The committed bytes of every table named and of each of its index trees.
std::string all_trees(DatabaseCore& db, const Connection& connection, std::span<const char* const> tables) {
  std::string out;
  for (const char* table : tables) {
    out += std::string(table) + ": " + tree_bytes(db, table) + "\n";
    const auto schema = connection.table_schema(table);
    // A table the connection cannot resolve adds its own line and no index lines, since the index
    // names come from the schema.
    if (!schema) continue;
    for (const IndexSchema& index : schema->indexes) {
      // An index lives in a tree of its own, under a name made from the table and index names. An
      // index entry that is missing or left over therefore shows up even when the table's rows
      // agree.
      const std::string tree = plan::index_table_name(schema->name, index.name);
      out += tree + ": " + tree_bytes(db, tree) + "\n";
    }
  }
  return out;
}

// The ASSERT ends this helper and not the calling test; it keeps the report from being read when
// the check itself failed.
void expect_clean(DatabaseCore& db) {
  auto report = db.txn_manager().check_integrity();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->issues.empty());
}

// One database with one connection, whose executors decide which road its statements take. The
// differential test builds a new pair for each seed, so no rows carry over from one seed to the
// next.
struct Road {
  std::shared_ptr<DatabaseCore> db;
  std::optional<Connection> connection;
  std::string tag;  // gives the road's statements a text of their own

  Road(const Executors& executors, std::string road_tag) : db(memory_db()), tag(std::move(road_tag)) {
    auto opened = Connection::open(db, executors);
    // A constructor cannot use the ASSERT macros, which return from a void function, so setup
    // problems are reported with EXPECT.
    EXPECT_TRUE(opened) << opened.error().message();
    connection.emplace(std::move(*opened));
    const ScriptOutcome setup = connection->execute_script(kSchema);
    // The streamed message is evaluated only when the expectation fails, so the error is read only
    // when there is one.
    EXPECT_FALSE(setup.error) << setup.error->message();
  }

  // Results and errors both come back as text, so a single string comparison covers a statement
  // that succeeds and one that is refused. The tag sits in a trailing SQL comment and changes the
  // text but not the meaning.
  std::string run(const std::string& sql, const std::vector<Value>& params) {
    return render(connection->execute_params(sql + " /* " + tag + " */", params));
  }

  // The rows as the connection sees them, inside its transaction if one is open.
  std::string contents() {
    std::string out;
    for (const char* table : kTables) {
      auto rows = connection->query(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2, 3 /* " + tag + " */");
      out += table;
      // A failed query becomes part of the text, so the two roads must also agree on the error.
      if (!rows) {
        out += " error: " + rows.error().message();
        continue;
      }
      for (const Row& row : rows->rows) out += " [" + row_text(row) + "]";
      out += "\n";
    }
    return out;
  }
};

Value I(std::int64_t v) { return Value::integer(v); }
Value T(std::string s) { return Value::text(std::move(s)); }

// A parameter of the seeded statements: mostly small integers, now and then
// NULL, a numeric TEXT, a non-numeric TEXT or a value whose doubling overflows.
Value seeded_value(std::mt19937& rng, int range) {
  // Draws 0 to 3 give the odd values, one chance in twenty each; the other sixteen give an integer
  // from 1 to range. A small range makes keys repeat often, which is what brings out duplicates
  // and conflicts.
  switch (rng() % 20) {
    case 0: return Value();
    case 1: return T(std::to_string(rng() % range + 1));
    case 2: return T("x");
    // Doubling this value gives 9223372036854775808, one more than a 64-bit signed integer holds,
    // so column g of ti (a * 2 + 1) overflows when a takes it.
    case 3: return I(4611686018427387904);
    default: return I(static_cast<std::int64_t>(rng() % range) + 1);
  }
}

struct Seeded {
  std::string sql;
  std::vector<Value> params;
};

// Picks one statement and keeps the two flags in step with the transaction it opens or ends. The
// flags change before the statement has run, so the caller sees the state that will hold
// afterwards. Of the 23 picks, 0 and 1 steer transactions, 16 to 22 have branches of their own,
// and the rest fall to the switch at the end. A pick of 1 outside a transaction also falls
// through, to case 1.
Seeded next_statement(std::mt19937& rng, bool& in_txn, bool& has_savepoint) {
  const auto v = [&](int range) { return seeded_value(rng, range); };
  const unsigned pick = rng() % 23;
  if (pick == 0) {
    if (!in_txn) {
      in_txn = true;
      return {"BEGIN", {}};
    }
    has_savepoint = true;
    return {"SAVEPOINT s", {}};
  }
  if (pick == 1 && in_txn) {
    const unsigned end = rng() % 3;
    // ROLLBACK TO leaves the savepoint in place, so has_savepoint stays true and the same
    // savepoint can be rolled back to again. A draw of 0 without a savepoint goes on to the lines
    // below and becomes COMMIT.
    if (end == 0 && has_savepoint) return {"ROLLBACK TO s", {}};
    in_txn = false;
    has_savepoint = false;
    return {end == 1 ? "ROLLBACK" : "COMMIT", {}};
  }
  // Braced lists are evaluated left to right, so the draws happen in a fixed order and a seed
  // repeats the same statements. One time in three f gets a value from seeded_value, which is
  // never a BOOLEAN.
  if (pick == 18) {
    return {"INSERT INTO tb VALUES ($1, $2, $3, $4)",
            {v(30), rng() % 3 ? Value::boolean(rng() % 2 == 0) : v(2), rng() % 2 ? T("s") : v(5), v(9)}};
  }
  // The name column is NOT NULL. A quarter of these picks write NULL as a literal and a third of
  // the others pass it as a parameter, so the refusal is tested for both forms.
  if (pick == 19 && rng() % 4 == 0) return {"INSERT INTO tm (id, name) VALUES ($1, NULL)", {v(30)}};
  if (pick == 19) return {"INSERT INTO tm (id, name) VALUES ($1, $2)", {v(30), rng() % 3 == 0 ? Value() : rng() % 2 ? T("p") : v(3)}};
  // Column s is left out and takes its DEFAULT 'd', a shape the direct program does not serve.
  if (pick == 20) return {"INSERT INTO tb (id, f) VALUES ($1, true)", {v(30)}};
  // Both key columns mostly fall in 1 to 6, so about 36 pairs fill up quickly and duplicates
  // become common. The DELETE frees some again and removes their entries from both indexes of tl.
  if (pick == 21) {
    if (rng() % 4 == 0) return {"DELETE FROM tl WHERE a = $1", {v(6)}};
    return {"INSERT INTO tl VALUES ($1, $2, $3)", {v(6), v(6), rng() % 2 ? T("t" + std::to_string(rng() % 3)) : v(3)}};
  }
  // The usual keys are 3 by 3 by 2 kinds, 18 in all, so DO UPDATE soon replaces existing rows. The
  // BLOB kind and the INTEGER w do not match their column types and test the handover to the
  // executor.
  if (pick == 22) {
    const Value ev = rng() % 3 == 0 ? T("{\"at\": " + std::to_string(rng() % 9) + "}") : Value();
    const Value kind = rng() % 5 == 0 ? Value::blob(Bytes{1}) : T(rng() % 2 ? "similar_to" : "causes");
    const Value w = rng() % 6 == 0 ? I(2) : Value::real(0.25 * (rng() % 5));
    return {"INSERT INTO te (s, d, k, w, ev) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (s, d, k) DO UPDATE SET "
            "w = excluded.w, ev = excluded.ev",
            {v(3), v(3), kind, w, ev}};
  }
  // Storing -9223372036854775807 in m makes the next conflict on that id compute m - 3, which is
  // below the smallest 64-bit integer, so the update must fail alike on both roads.
  if (pick >= 16) {
    return {"INSERT INTO tu VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET m = m - 3, n = n + 2",
            {v(12), v(9), rng() % 9 == 0 ? I(-9223372036854775807) : v(9)}};
  }
  switch (pick % 8) {
    // Parents 1 to 3 exist at the start while pid is mostly 1 to 5, so some children are refused
    // until the inserts into p add the missing parent.
    case 0: return {"INSERT INTO ti (id, a, b, pid) VALUES ($1, $2, $3, $4)", {v(30), v(9), v(5), v(5)}};
    case 1: return {"INSERT INTO tn (id, a) VALUES ($1, $2) ON CONFLICT DO NOTHING", {v(20), v(9)}};
    case 2: return {"INSERT INTO tm VALUES ($1, $2, $3, $4)", {v(30), T("n" + std::to_string(rng() % 5)), Value::real(0.5 * (rng() % 7)), v(3)}};
    case 3: return {"INSERT INTO p VALUES ($1, $2)", {v(6), v(50)}};
    case 4: return {"DELETE FROM p WHERE id = $1", {v(6)}};
    // The rows of src have ids 100 to 102, away from the small keys of the other inserts into tm.
    // A second copy without the DELETE in between repeats those keys.
    case 5: return {rng() % 2 ? "INSERT INTO tm SELECT * FROM src" : "DELETE FROM tm WHERE id >= 100", {}};
    // The constant 7 makes g 15, and the NULL pid needs no parent.
    case 6: return {"INSERT INTO ti (id, a, b, pid) VALUES ($1, 7, $2, NULL)", {v(30), v(4)}};
    default:
      return {"INSERT INTO ti (id, a, b, pid) VALUES ($1, $2, $3, $4) ON CONFLICT (id) DO UPDATE SET b = excluded.b",
              {v(30), v(9), v(5), v(3)}};
  }
}

TEST(CompiledInsertDifferential, SeededStatementsMatchTheGeneralRoad) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    Road fast(default_executors(), "fast");
    Road general(general_road_executors(), "general");
    std::mt19937 rng(seed);
    bool in_txn = false;
    bool has_savepoint = false;
    for (int step = 0; step < 160; ++step) {
      // The statement is drawn once and given to both roads, so they cannot drift apart through
      // the generator.
      const Seeded s = next_statement(rng, in_txn, has_savepoint);
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + s.sql;
      ASSERT_EQ(fast.run(s.sql, s.params), general.run(s.sql, s.params)) << where;
      ASSERT_EQ(fast.contents(), general.contents()) << where;
      // The trees hold committed bytes, so they are compared only when no transaction is open.
      // After COMMIT or ROLLBACK the flag is already false, and the outcome is checked in the same
      // step.
      if (!in_txn) {
        ASSERT_EQ(all_trees(*fast.db, *fast.connection, kTables), all_trees(*general.db, *general.connection, kTables))
            << where;
      }
    }
    // A transaction still open after the last step is committed first, so that the comparison
    // below covers its changes too.
    if (in_txn) {
      EXPECT_EQ(fast.run("COMMIT", {}), general.run("COMMIT", {}));
    }
    EXPECT_EQ(all_trees(*fast.db, *fast.connection, kTables), all_trees(*general.db, *general.connection, kTables));
    expect_clean(*fast.db);
    expect_clean(*general.db);
  }
}

// A bulk load's shape: one transaction of ascending keys that fills and
// splits leaves while pages move out to the file past a small page limit,
// with a savepoint rolled back in the middle of the run and a repeated key.
// Both roads must answer alike and commit the same bytes.
TEST(CompiledInsertDifferential, LongAscendingRunMatchesTheGeneralRoad) {
  // Like Road, but with a small limit on the pages a write transaction keeps, and a note of
  // whether any page was moved out.
  struct LoadRoad {
    std::shared_ptr<DatabaseCore> db = memory_db();
    std::optional<Connection> connection;
    std::string tag;
    bool spilled = false;  // whether the transaction moved pages out

    LoadRoad(const Executors& executors, std::string road_tag) : tag(std::move(road_tag)) {
      db->txn_manager().set_write_page_limit(16);
      auto opened = Connection::open(db, executors);
      EXPECT_TRUE(opened) << opened.error().message();
      connection.emplace(std::move(*opened));
      EXPECT_EQ(run("CREATE TABLE i (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)", {}), "done");
    }
    std::string run(const std::string& sql, const std::vector<Value>& params) {
      const std::string out = render(connection->execute_params(sql + " /* " + tag + " */", params));
      const WriteTxn* txn = connection->session_for_internal_use().txn.write();
      // The flag is sticky and read after each statement, because the transaction and its list of
      // spilled pages are gone after COMMIT. The pointer is null when no write transaction is
      // open.
      spilled = spilled || (txn != nullptr && !txn->context().spilled.empty());
      return out;
    }
  };
  LoadRoad fast(default_executors(), "fast");
  LoadRoad general(general_road_executors(), "general");
  const std::string insert = "INSERT INTO i VALUES ($1, $2, $3)";
  // Keys are 3 * k, so they ascend with gaps. The salt marks which run wrote a row: k = 3000
  // stores a = 21000 with salt 7 and 33000 with salt 11, so a row that survived the rollback would
  // be noticed. A failed ASSERT leaves this lambda only.
  const auto rows = [&](std::int64_t from, std::int64_t to, std::int64_t salt) {
    for (std::int64_t k = from; k < to; ++k) {
      const std::vector<Value> params = {I(3 * k), I(k * salt), I(-k)};
      ASSERT_EQ(fast.run(insert, params), general.run(insert, params)) << k;
    }
  };
  const auto both = [&](const char* sql) { ASSERT_EQ(fast.run(sql, {}), general.run(sql, {})) << sql; };
  both("BEGIN");
  rows(0, 3000, 7);
  both("SAVEPOINT s");
  rows(3000, 4500, 7);
  both("ROLLBACK TO s");
  // Key 8997 (k = 2999) was stored before the savepoint and must be refused as a duplicate. The
  // keys from 9000 on were rolled back and must be accepted again, which leaves 6000 rows with ids
  // 0 to 17997.
  rows(2999, 6000, 11);  // the first is already there
  both("COMMIT");
  // Without a spill the run would not have tested leaves that had moved out of memory.
  EXPECT_TRUE(fast.spilled);
  EXPECT_EQ(fast.run("SELECT count(*), sum(a), min(id), max(id) FROM i", {}),
            general.run("SELECT count(*), sum(a), min(id), max(id) FROM i", {}));
  EXPECT_EQ(tree_bytes(*fast.db, "i"), tree_bytes(*general.db, "i"));
  expect_clean(*fast.db);
}

// Every test starts with a database and connection of its own, filled from kSchema.
class CompiledInsert : public ::testing::Test {
 protected:
  CompiledInsert() : db_(memory_db()), c_(connect(db_)) {
    const ScriptOutcome setup = c_.execute_script(kSchema);
    EXPECT_FALSE(setup.error) << setup.error->message();
  }

  std::string run(const char* sql, std::vector<Value> params = {}) {
    return render(c_.execute_params(sql, params));
  }

  // Compiles the statement without running it, against the schema as it stands now. Asking again
  // after an index is created or dropped can therefore give another answer.
  SharedPlan plan_of(const char* sql) {
    auto parsed = frontend::parse_statement(sql, false);
    EXPECT_TRUE(parsed) << sql;
    return compile_fast_path_plan(c_.session_for_internal_use(), *parsed);
  }
  // A null plan counts as false, so EXPECT_FALSE holds both when there is no plan at all and when
  // the plan is of another kind.
  bool trivial(const char* sql) {
    const SharedPlan plan = plan_of(sql);
    return plan != nullptr && has_trivial_insert_program(*plan);
  }
  bool direct(const char* sql) {
    const SharedPlan plan = plan_of(sql);
    return plan != nullptr && has_direct_insert_program(*plan);
  }

  // Must stay declared before c_: members are initialised in declaration order, and c_ connects to
  // this database.
  std::shared_ptr<DatabaseCore> db_;
  Connection c_;
};

TEST_F(CompiledInsert, TrivialProgramServesIntegerRowsAndHandsTheRestToTheExecutor) {
  const char* ti = "INSERT INTO ti (id, a, b, pid) VALUES ($1, $2, $3, $4)";
  const char* tn = "INSERT INTO tn (id, a) VALUES ($1, $2) ON CONFLICT DO NOTHING";
  const char* tu = "INSERT INTO tu VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET m = m + 1, n = n - 1";
  EXPECT_TRUE(trivial(ti));
  EXPECT_TRUE(trivial(tn));
  // This conflict clause only adds constants to integer columns, in a table without index, foreign
  // key or generated column. The upserts on tn and ti below differ in one of these points and are
  // not trivial.
  EXPECT_TRUE(trivial(tu));
  // The key must come from a parameter; DO NOTHING needs a table without
  // index or foreign key; DO UPDATE keeps the executor.
  EXPECT_FALSE(trivial("INSERT INTO tn (id, a) VALUES (1, $1)"));
  EXPECT_FALSE(trivial("INSERT INTO ti (id, a, b, pid) VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING"));
  EXPECT_FALSE(trivial("INSERT INTO tn (id, a) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET a = excluded.a"));
  EXPECT_FALSE(trivial("INSERT INTO ti (id, a, b, pid) VALUES ($1, $2, $3, $4) ON CONFLICT (id) DO UPDATE SET b = b + 1"));
  EXPECT_FALSE(trivial("INSERT INTO p VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET w = w + 1"));
  // The TEXT, REAL and BLOB columns of tm rule out the trivial program, which takes integer rows
  // only.
  EXPECT_FALSE(trivial("INSERT INTO tm VALUES ($1, $2, $3, $4)"));

  struct Case {
    const char* sql;
    std::vector<Value> params;
    const char* expected;
  };
  // The cases run in order on one database and build on each other. In tu, m starts at
  // 9223372036854775806; the first conflict raises it to the largest 64-bit integer and n stays
  // NULL, since NULL - 1 is NULL. The second conflict overflows and must leave the row as it was.
  // In ti, a = 4611686018427387904 overflows in the generated g, and parent 9 does not exist.
  const Case cases[] = {
      {ti, {I(1), I(5), I(7), I(2)}, "rows 1"},
      {ti, {I(1), I(6), I(7), I(2)}, "error: duplicate primary key"},
      {ti, {I(5), I(5), I(7), I(2)}, "rows 1"},
      // A TEXT key leaves the program; the executor converts as the general
      // road does, and this engine converts no TEXT to INTEGER.
      {ti, {T("4"), I(5), I(7), I(2)}, "error: type mismatch: expected INTEGER, got TEXT"},
      {ti, {I(6), I(4611686018427387904), I(7), I(2)}, "error: integer overflow"},
      {ti, {I(7), I(1), I(1), I(9)}, "error: FOREIGN KEY constraint violated: p"},
      {ti, {I(8), Value(), I(1), I(1)}, "error: NOT NULL constraint failed: a"},
      {ti, {I(9), I(2), Value(), Value()}, "rows 1"},
      {tn, {I(1), I(2)}, "rows 1"},
      {tn, {I(1), I(3)}, "rows 0"},
      {tu, {I(1), Value(), I(9223372036854775806)}, "rows 1"},
      {tu, {I(1), I(0), I(0)}, "rows 1"},
      {tu, {I(1), I(0), I(0)}, "error: integer overflow"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.sql, c.params), c.expected) << c.sql;
  // Ids 6, 7 and 8 are absent because their statements failed, and row 1 still has a = 5 from
  // before the refused duplicate.
  EXPECT_EQ(render(c_.execute("SELECT id, a, b, pid, g FROM ti ORDER BY id")), "[1|5|7|2|11][5|5|7|2|11][9|2|NULL|NULL|5]");
  EXPECT_EQ(render(c_.execute("SELECT * FROM tn")), "[1|2|3]");
  EXPECT_EQ(render(c_.execute("SELECT * FROM tu")), "[1|NULL|9223372036854775807]");
  // Column b is indexed, and several refused rows also carried b = 7; a stray entry left behind by
  // one of them could show here.
  EXPECT_EQ(render(c_.execute("SELECT id FROM ti WHERE b = 7 ORDER BY id")), "[1][5]");
  expect_clean(*db_);
}

struct Case2 {
  const char* sql;
  std::vector<Value> params;
  const char* expected;
};

TEST_F(CompiledInsert, DirectProgramEncodesPlainRowsAndHandsTheRestToTheExecutor) {
  const char* tm = "INSERT INTO tm VALUES ($1, $2, $3, $4)";
  EXPECT_TRUE(direct(tm));
  // Columns may be listed in any order, and r and v may be left out because they have no DEFAULT.
  EXPECT_TRUE(direct("INSERT INTO tm (name, id) VALUES ($2, $1)"));
  EXPECT_TRUE(direct("INSERT INTO tb (id, f, s, n) VALUES ($1, true, 'c', NULL)"));
  // A column left to its DEFAULT, a constant key, a conflict clause,
  // RETURNING, an index or a foreign key keep the executor; all-INTEGER
  // tables take the trivial program.
  EXPECT_FALSE(direct("INSERT INTO tb (id, f) VALUES ($1, $2)"));
  EXPECT_FALSE(direct("INSERT INTO tm VALUES (1, $1, $2, $3)"));
  EXPECT_FALSE(direct("INSERT INTO tm VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING"));
  EXPECT_FALSE(direct("INSERT INTO tm VALUES ($1, $2, $3, $4) RETURNING id"));
  EXPECT_FALSE(direct("INSERT INTO ti (id, a, b, pid) VALUES ($1, $2, $3, $4)"));
  EXPECT_FALSE(direct("INSERT INTO p VALUES ($1, $2)"));
  // A non-unique index over plain columns is written by the program; a
  // UNIQUE one, whose entries are checked, keeps the executor.
  ASSERT_EQ(run("CREATE INDEX tm_name ON tm (name)"), "done");
  EXPECT_TRUE(direct(tm));
  ASSERT_EQ(run("DROP INDEX tm_name"), "done");
  ASSERT_EQ(run("CREATE UNIQUE INDEX tm_name ON tm (name)"), "done");
  EXPECT_FALSE(direct(tm));
  // The UNIQUE index has to go before the rows at the end of this test, or the executor would
  // serve them all and the direct program would not be tested.
  ASSERT_EQ(run("DROP INDEX tm_name"), "done");
  // A key of several columns, each from a parameter; a conflict clause only
  // when it stores the proposed row.
  EXPECT_TRUE(direct("INSERT INTO tl VALUES ($1, $2, $3)"));
  EXPECT_FALSE(direct("INSERT INTO tl VALUES ($1, 2, $2)"));
  const char* te =
      "INSERT INTO te (s, d, k, w, ev) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (s, d, k) DO UPDATE SET w = "
      "excluded.w, ev = excluded.ev";
  // Each non-key column takes its own value from excluded, so a conflict amounts to replacing the
  // old row with the proposed one. The variants below break this by leaving out ev, adding a
  // WHERE, keeping te.w or filling ev from another column.
  EXPECT_TRUE(direct(te));
  EXPECT_FALSE(direct("INSERT INTO te VALUES ($1, $2, $3, $4, $5) ON CONFLICT (s, d, k) DO UPDATE SET w = excluded.w"));
  EXPECT_FALSE(direct("INSERT INTO te VALUES ($1, $2, $3, $4, $5) ON CONFLICT (s, d, k) DO UPDATE SET w = excluded.w, "
                      "ev = excluded.ev WHERE te.w < 1"));
  EXPECT_FALSE(direct("INSERT INTO te VALUES ($1, $2, $3, $4, $5) ON CONFLICT (s, d, k) DO UPDATE SET w = te.w, "
                      "ev = excluded.ev"));
  EXPECT_FALSE(direct("INSERT INTO te VALUES ($1, $2, $3, $4, $5) ON CONFLICT (s, d, k) DO UPDATE SET w = excluded.w, "
                      "ev = excluded.w"));
  EXPECT_FALSE(direct("INSERT INTO te VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING"));
  // Column n is the only one outside the key, so this clause does store the proposed row, but
  // unlike te the table tl has indexes.
  EXPECT_FALSE(direct("INSERT INTO tl VALUES ($1, $2, $3) ON CONFLICT (a, b) DO UPDATE SET n = excluded.n"));
  // Key (1, 2, k) is written three times, with w going from 0.5 to 0.75 to NULL, so the last row
  // must win whole, including its NULL. The INTEGER 3 for key (1, 3, k) is converted and reads
  // back as 3.0.
  const Case2 keyed[] = {
      {"INSERT INTO tl VALUES ($1, $2, $3)", {I(1), I(2), T("x")}, "rows 1"},
      {"INSERT INTO tl VALUES ($1, $2, $3)", {I(1), I(2), T("y")}, "error: duplicate primary key"},
      {"INSERT INTO tl VALUES ($1, $2, $3)", {I(1), Value(), T("y")}, "error: NOT NULL constraint failed: b"},
      {"INSERT INTO tl VALUES ($1, $2, $3)", {I(2), I(2), Value()}, "rows 1"},
      {te, {I(1), I(2), T("k"), Value::real(0.5), Value()}, "rows 1"},
      {te, {I(1), I(2), T("k"), Value::real(0.75), Value()}, "rows 1"},
      {te, {I(1), I(2), T("k"), Value(), T("{\"b\": 1}")}, "rows 1"},
      {te, {I(1), I(3), T("k"), I(3), Value()}, "rows 1"},
      // A key over the limit leaves the program for the executor's refusal.
      {te, {I(1), I(4), T(std::string(3000, 'k')), Value::real(1.5), Value()},
       "error: key too large: encoded size 3008 exceeds limit 2048"},
  };
  for (const Case2& c : keyed) EXPECT_EQ(run(c.sql, c.params), c.expected) << c.sql;
  EXPECT_EQ(render(c_.execute("SELECT * FROM tl ORDER BY a, b")), "[1|2|x][2|2|NULL]");
  // Rows (1, 2) and (2, 2) must each appear once; the refused second insert of (1, 2) may not add
  // an entry to the index on b.
  EXPECT_EQ(render(c_.execute("SELECT a FROM tl WHERE b = 2 ORDER BY a")), "[1][2]");
  EXPECT_EQ(render(c_.execute("SELECT s, d, length(k), w, ev FROM te ORDER BY s, d")),
            "[1|2|1|NULL|{\"b\":1}][1|3|1|3.0|NULL]");

  const Value blob = Value::blob(Bytes{0, 1, 2});
  struct Case {
    std::vector<Value> params;
    const char* expected;
  };
  // The last key is the smallest 64-bit integer, written as a subtraction because its digits
  // without the sign do not fit the type. Its 3000-byte BLOB tests a long value in the same row.
  const Case cases[] = {
      {{I(1), T("a"), Value::real(1.5), blob}, "rows 1"},
      {{I(1), T("b"), Value(), Value()}, "error: duplicate primary key"},
      {{I(2), Value(), Value(), Value()}, "error: NOT NULL constraint failed: name"},
      // Types other than the column's go through the executor's conversions.
      {{I(3), T("c"), I(2), Value()}, "rows 1"},
      {{I(4), T("d"), T("x"), Value()}, "error: type mismatch: expected REAL, got TEXT"},
      {{T("5"), T("e"), Value(), Value()}, "error: type mismatch: expected INTEGER, got TEXT"},
      {{Value(), T("f"), Value(), Value()}, "error: NOT NULL constraint failed: id"},
      {{I(-9223372036854775807 - 1), T(""), Value(), Value::blob(Bytes(3000, 7))}, "rows 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(tm, c.params), c.expected) << (c.params[0].is_null() ? "NULL" : row_text({c.params[0]}));
  }
  EXPECT_EQ(render(c_.execute("SELECT id, name, r, length(v) FROM tm WHERE id < 100 ORDER BY id")),
            "[-9223372036854775808||NULL|3000][1|a|1.5|3][3|c|2.0|NULL]");
  expect_clean(*db_);
}

TEST_F(CompiledInsert, ParentKeyIsProbedOncePerTransactionAndForgottenWhenParentRowsGo) {
  ASSERT_EQ(run("BEGIN"), "done");
  // Parameter $1 fills both id and b, and only $2 names the parent, so two children can share a
  // parent without repeating a key.
  const char* child = "INSERT INTO ti (id, a, b, pid) VALUES ($1, 1, $1, $2)";
  ASSERT_TRUE(trivial(child));
  ASSERT_EQ(run(child, {I(1), I(2)}), "rows 1");
  // The pointer is valid only while this transaction is open, so it is last used before the
  // COMMIT.
  WriteTxn* txn = c_.session_for_internal_use().txn.write();
  ASSERT_NE(txn, nullptr);
  KeyBuffer parent_key;
  ASSERT_TRUE(encode_key_value(I(2), parent_key));
  // The memory is filed under the parent table's name and holds the key in its encoded form, which
  // is why 2 is encoded here before comparing.
  ASSERT_EQ(txn->table_side_cache.count("p"), 1u);
  EXPECT_TRUE(std::ranges::equal(txn->table_side_cache.at("p"), parent_key));
  // A second child of the same parent passes on what the transaction knows.
  ASSERT_EQ(run(child, {I(2), I(2)}), "rows 1");
  // Deleting any row of the parent table forgets the key.
  ASSERT_EQ(run("DELETE FROM p WHERE id = 3"), "rows 1");
  // Row 3 was deleted, not the remembered parent 2, and the entry goes all the same. That costs
  // one more probe later but can never leave a key whose row is gone.
  EXPECT_EQ(txn->table_side_cache.count("p"), 0u);
  ASSERT_EQ(run("COMMIT"), "done");
}

TEST(CompiledInsertParentKeys, ForgottenParentsFailTheNextChild) {
  // Each sequence confirms parent 10 through a child, then makes it vanish
  // in the same transaction; the next child of 10 must be refused.
  const std::vector<std::vector<const char*>> sequences = {
      {"SAVEPOINT s", "INSERT INTO p VALUES (10, 0)", "INSERT INTO c VALUES (1, 10)", "ROLLBACK TO s"},
      {"INSERT INTO p VALUES (10, 0)", "INSERT INTO c VALUES (1, 10)", "DELETE FROM p WHERE id = 10"},
      {"INSERT INTO p VALUES (10, 0)", "INSERT INTO c VALUES (1, 10)", "DELETE FROM p"},
      {"INSERT INTO p VALUES (10, 0)", "INSERT INTO c VALUES (1, 10)", "DELETE FROM c", "DELETE FROM p"},
      {"INSERT INTO p VALUES (10, 0)", "INSERT INTO c VALUES (1, 10)", "DELETE FROM c",
       "UPDATE p SET id = 20 WHERE id = 10"},
      {"INSERT INTO p VALUES (10, 0)", "INSERT INTO c VALUES (1, 10)", "TRUNCATE c, p"},
  };
  for (const auto& sequence : sequences) {
    auto db = memory_db();
    Connection c = connect(db);
    // ON DELETE CASCADE lets the sequences delete parent 10 while child 1 still refers to it. The
    // UPDATE of the parent key has no such action, so its sequence deletes the child first.
    const ScriptOutcome setup = c.execute_script(
        "CREATE TABLE p (id INTEGER PRIMARY KEY, w INTEGER);"
        "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) ON DELETE CASCADE);");
    ASSERT_FALSE(setup.error) << setup.error->message();
    ASSERT_EQ(outcome(c.execute("BEGIN")), "ok");
    for (const char* sql : sequence) ASSERT_EQ(outcome(c.execute(sql)), "ok") << sql;
    // The child uses id 2, which no sequence inserts, so a duplicate key cannot hide the foreign
    // key error.
    const std::vector<Value> params = {I(2), I(10)};
    EXPECT_EQ(outcome(c.execute_params("INSERT INTO c VALUES ($1, $2)", params)),
              "FOREIGN KEY constraint violated: p")
        << sequence.back();
    ASSERT_EQ(outcome(c.execute("ROLLBACK")), "ok");
  }
}

TEST(CompiledInsertReadOnly, InsertInReadOnlyTransactionIsRefused) {
  auto db = memory_db();
  Connection c = connect(db);
  ASSERT_EQ(outcome(c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)")), "ok");
  ASSERT_EQ(outcome(c.execute("BEGIN READ ONLY")), "ok");
  // An all-INTEGER table with its key from a parameter is the shape the trivial program serves, so
  // the read-only rule has to hold on that road as well.
  const std::vector<Value> params = {I(1), I(2)};
  EXPECT_EQ(outcome(c.execute_params("INSERT INTO t VALUES ($1, $2)", params)),
            "unsupported: cannot execute mutating statement inside a read-only transaction");
}

}  // namespace
}  // namespace orvanta::sql::session::test::compiled_insert
