/*
 * Runs INSERT statements on small in-memory schemas and compares exact error messages, stored
 * rows, index entries and transaction state with what is expected. Most tests go through SqlBench,
 * which parses and executes a statement in its open transaction; rows() then reads the table back
 * as text with columns joined by a bar. Statements in one test build on each other, so their order
 * is part of the expectation. Some tests go below SQL, reading index trees directly, calling the
 * insert entry point without the bench, or rolling back to a savepoint.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <tuple>

#include "sql/catalog/foreign_key_check.h"
#include "sql/write/write_bookkeeping.h"
#include "sql/write/write_test_support.h"
#include "txn/savepoint.h"

namespace orvanta::sql::write::test {
namespace {

// One statement and the exact message it fails with; "" for success.
struct Case {
  // Not owned: the key-size cases point into local strings, which have to outlive the table of
  // cases.
  const char* sql;
  std::string error;
};

// Gives the table of statements one schema with a target for each kind of refusal. The names and
// rows set up here appear literally in the expected messages, so a change on one side needs the
// same change on the other.
class InsertErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    bench.ok("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT NOT NULL)");
    // The three ways to write a CHECK lead to three names in the error: c is reported by its
    // column, n by its constraint name n_small, and the table-level check by its text, d <> 7.
    bench.ok("CREATE TABLE ck (a INTEGER PRIMARY KEY, c INTEGER CHECK (c > 0), "
             "n INTEGER CONSTRAINT n_small CHECK (n < 10), d INTEGER, CHECK (d <> 7))");
    bench.ok("CREATE TABLE u (a INTEGER PRIMARY KEY, e INTEGER)");
    bench.ok("CREATE UNIQUE INDEX ux ON u (e)");
    // A plain index on the column that ux already covers; naming it in ON CONFLICT ON CONSTRAINT
    // has to fail because it is not unique.
    bench.ok("CREATE INDEX un ON u (e)");
    bench.ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
    bench.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id))");
    bench.ok("CREATE TABLE g (a INTEGER PRIMARY KEY, b INTEGER, "
             "g INTEGER GENERATED ALWAYS AS (b * 2) STORED)");
    bench.ok("CREATE TABLE k (s TEXT PRIMARY KEY)");
    bench.ok("INSERT INTO t VALUES (1, 'one')");
    // The value 5 is what later inserts into u collide with, and parent 10 is the one key that
    // rows of c can refer to.
    bench.ok("INSERT INTO u VALUES (1, 5)");
    bench.ok("INSERT INTO p VALUES (10)");
    // Views and the materialized view are put straight into the catalog, without running any
    // CREATE statement for them.
    bench.catalog.insert_view(catalog::ViewDef{"vw", "SELECT 1", {}});
    bench.catalog.insert_matview(catalog::MatviewDef{"mv", "SELECT 1", "mv_rows", true, 0});
    bench.catalog.insert_view(catalog::ViewDef{"tv", "SELECT 1", {}});
    bench.ok("CREATE TABLE trig (a INTEGER PRIMARY KEY)");
    bench.ok("CREATE TABLE st (a INTEGER PRIMARY KEY, r REAL) STRICT");
    bench.ok("CREATE TABLE upd (a INTEGER PRIMARY KEY)");
    // The view tv becomes insertable through its INSTEAD OF trigger, while vw has none and stays
    // refused. The table upd has a trigger for UPDATE alone, to show that an upsert is accepted on
    // such a table.
    for (const auto& [table, timing, kind] :
         {std::tuple{"tv", catalog::TriggerTiming::InsteadOf, catalog::TriggerEvent::Kind::Insert},
          std::tuple{"trig", catalog::TriggerTiming::After, catalog::TriggerEvent::Kind::Insert},
          std::tuple{"upd", catalog::TriggerTiming::After, catalog::TriggerEvent::Kind::Update}}) {
      catalog::TriggerDef t;
      t.name = std::string(table) + "_trig";
      t.table_name = table;
      t.timing = timing;
      t.events = {catalog::TriggerEvent{kind, {}}};
      t.body_sql = "SELECT 1";
      bench.catalog.insert_trigger(std::move(t));
    }
  }
  SqlBench bench;
};

TEST_F(InsertErrors, EachStatementSucceedsOrFailsWithItsExactMessage) {
  // The refused key of 2047 characters is reported as 2049 bytes, two more than its text. With
  // 2046 characters the key therefore reaches the limit of 2048 exactly and must still be
  // accepted.
  const std::string text2046 = std::string(2046, 'x');
  const std::string text2047 = std::string(2047, 'x');
  const std::string ok_key = "INSERT INTO k VALUES ('" + text2046 + "')";
  const std::string big_key = "INSERT INTO k VALUES ('" + text2047 + "')";
  // Cases share one database and run from top to bottom. The first insert into upd finds no
  // conflict and stores 1, which the next one then conflicts with. A CHECK that evaluates to NULL
  // passes, so c may be NULL, while 0 and FALSE both fail c > 0. A refused statement must leave
  // nothing behind for the cases after it.
  const std::vector<Case> cases = {
      {"INSERT INTO t (a) VALUES (2)", "NOT NULL constraint failed: b"},
      {"INSERT INTO t VALUES (3, NULL)", "NOT NULL constraint failed: b"},
      {"INSERT INTO ck (a, c) VALUES (1, 0)", "CHECK constraint failed: c"},
      {"INSERT INTO ck (a, c) VALUES (2, 1)", ""},
      {"INSERT INTO ck (a, c) VALUES (3, NULL)", ""},
      {"INSERT INTO ck (a, n) VALUES (4, 10)", "CHECK constraint failed: n_small"},
      {"INSERT INTO ck (a, d) VALUES (5, 7)", "CHECK constraint failed: d <> 7"},
      {"INSERT INTO ck (a, c) VALUES (6, FALSE)", "CHECK constraint failed: c"},
      {"INSERT INTO t VALUES (1, 'again')", "duplicate primary key"},
      {"INSERT INTO u VALUES (2, 5)", "unique constraint violated on index 'ux'"},
      {"INSERT INTO u VALUES (3, NULL)", ""},
      {"INSERT INTO u VALUES (4, NULL)", ""},
      {"INSERT INTO c VALUES (1, 99)", "FOREIGN KEY constraint violated: p"},
      {"INSERT INTO c VALUES (2, 10)", ""},
      {"INSERT INTO c VALUES (3, NULL)", ""},
      {"INSERT INTO g (a, g) VALUES (1, 2)", "cannot insert into generated column 'g'"},
      {"INSERT INTO g VALUES (1, 2, 3)", "cannot insert into generated column 'g'"},
      {"INSERT INTO t VALUES (5, 'x', 3)", "invalid value: expected 2 values, got 3"},
      {"INSERT INTO t VALUES (5)", "invalid value: expected 2 values, got 1"},
      {"INSERT INTO t (a, zz) VALUES (5, 1)", "column 'zz' not found"},
      {"INSERT INTO nowhere VALUES (1)", "table 'nowhere' not found"},
      {"INSERT INTO t VALUES ($2, 'x')", "parse error: unbound parameter $2"},
      {"INSERT INTO t VALUES ('abc', 'x')", "type mismatch: expected INTEGER, got TEXT"},
      {"INSERT INTO t VALUES (1, 'x') ON CONFLICT DO NOTHING", ""},
      {"INSERT INTO t VALUES ((SELECT 1, 2), 'x')", "subquery must return exactly one column"},
      {"INSERT INTO vw VALUES (1)", "cannot modify view 'vw'"},
      {"INSERT INTO tv VALUES (1)", ""},  // its INSTEAD OF trigger takes the row
      {"INSERT INTO trig VALUES (1)", ""},
      {"INSERT INTO trig VALUES (2) ON CONFLICT (a) DO NOTHING", ""},
      {"INSERT INTO upd VALUES (1) ON CONFLICT (a) DO UPDATE SET a = 2", ""},
      {"INSERT INTO upd VALUES (1) ON CONFLICT (a) DO NOTHING", ""},
      {"INSERT INTO u VALUES (2, 5) ON CONFLICT ON CONSTRAINT un DO NOTHING",
       "plan error: ON CONFLICT ON CONSTRAINT 'un' requires a unique index"},
      {"INSERT INTO u VALUES (2, 5) ON CONFLICT (e) DO NOTHING", ""},
      {"INSERT INTO u VALUES (2, 5) ON CONFLICT (e) DO UPDATE SET e = u.e + excluded.a", ""},
      {"INSERT INTO st VALUES (1.5, 2)", "type mismatch: expected INTEGER, got REAL"},
      {"INSERT INTO st VALUES (2, 2)", ""},
      {"INSERT INTO t VALUES (2.0, 'two')", ""},
      {"INSERT INTO mv VALUES (1)",
       "cannot modify view 'materialized view 'mv' is read-only — use REFRESH MATERIALIZED VIEW'"},
      {ok_key.c_str(), ""},
      {big_key.c_str(), "key too large: encoded size 2049 exceeds limit 2048"},
  };
  for (const Case& c : cases) {
    auto r = bench.run(c.sql);
    // Success is mapped to the empty string so that one comparison covers both outcomes, including
    // an unexpected error, whose message is then printed.
    const std::string got = r ? "" : r.error().message();
    EXPECT_EQ(got, c.error) << c.sql;
  }
  // Both NULL rows of the unique column are stored; the refused rows are not.
  EXPECT_EQ(bench.rows("u"), (std::vector<std::string>{"1|7", "3|NULL", "4|NULL"}));
  // Row 2 comes from the REAL 2.0, which an ordinary table converts to INTEGER; the STRICT table
  // st refuses 1.5. Row 1 keeps its first text through the duplicate and the DO NOTHING insert. In
  // u, the upsert computed 5 + 2 from the old e and the proposed a, hence 1|7.
  EXPECT_EQ(bench.rows("t"), (std::vector<std::string>{"1|one", "2|two"}));
  EXPECT_EQ(bench.rows("c"), (std::vector<std::string>{"2|10", "3|NULL"}));
}

TEST(InsertRows, DefaultsColumnListsAndConversionsFillTheRow) {
  SqlBench b;
  b.ok("CREATE TABLE d (a INTEGER PRIMARY KEY, b INTEGER DEFAULT 7, c TEXT, r REAL DEFAULT NULL)");
  // Column c is listed twice and the later value wins, so row 1 stores 'second'. Columns left out
  // take their defaults, 7 for b and NULL for r.
  auto r = b.run("INSERT INTO d (c, a, c) VALUES ('first', 1, 'second'), ('x', 2, 'y')");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->affected, 2u);
  // Without a RETURNING clause there is no result set at all, as opposed to one with no rows.
  EXPECT_FALSE(r->returned.has_value());
  // An explicit NULL is kept and does not fall back to the default 7. The integer 4 is converted
  // to the REAL column and reads back as 4.0.
  b.ok("INSERT INTO d VALUES (3, NULL, NULL, 4)");
  EXPECT_EQ(b.rows("d"), (std::vector<std::string>{"1|7|second|NULL", "2|7|y|NULL", "3|NULL|NULL|4.0"}));
}

TEST(InsertRows, ParametersAreTakenInOrderAndConverted) {
  SqlBench b;
  b.ok("CREATE TABLE m (a INTEGER PRIMARY KEY, t TEXT, x BLOB)");
  const std::vector<Value> params = {Value::integer(9), Value::text("nine"),
                                     Value::blob(Bytes{1, 2, 3})};
  auto r = b.run("INSERT INTO m VALUES ($1, $2, $3)", params);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Running the same parameters again proves that $1 really became the key: 9 is already taken.
  auto again = b.run("INSERT INTO m VALUES ($1, $2, $3)", params);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "duplicate primary key");
  ASSERT_EQ(b.rows("m").size(), 1u);
  // Compares just the first seven characters, so the test does not depend on how the blob is
  // rendered.
  EXPECT_EQ(b.rows("m")[0].substr(0, 7), "9|nine|");
}

TEST(InsertReturning, ExpressionsAndStarAreNamedAndComputed) {
  SqlBench b;
  b.ok("CREATE TABLE g (a INTEGER PRIMARY KEY, b INTEGER, "
       "v INTEGER GENERATED ALWAYS AS (b + 100) VIRTUAL)");
  // Mixes plain columns, an expression, an alias and both star forms, so that names and values
  // have to stay in step after the stars expand.
  auto r = b.run("INSERT INTO g (a, b) VALUES (1, 5), (2, 6) RETURNING a, b * 2, v AS plus, *, old.*");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->affected, 2u);
  ASSERT_TRUE(r->returned.has_value());
  // Three listed items plus three columns for each star make nine names. An expression without an
  // alias is named by its own text, and old.* uses the bare column names.
  EXPECT_EQ(r->returned->columns,
            (std::vector<std::string>{"a", "b * 2", "plus", "a", "b", "v", "a", "b", "v"}));
  ASSERT_EQ(r->returned->rows.size(), 2u);
  // For b = 5 the expression gives 10 and the virtual column 105. An insert has no previous row,
  // so the columns of old.* are NULL.
  EXPECT_EQ(SqlBench::render(r->returned->rows[0]), "1|10|105|1|5|105|NULL|NULL|NULL");
  EXPECT_EQ(SqlBench::render(r->returned->rows[1]), "2|12|106|2|6|106|NULL|NULL|NULL");
  // The VIRTUAL column is not stored.
  EXPECT_EQ(b.rows("g"), (std::vector<std::string>{"1|5|NULL", "2|6|NULL"}));
}

TEST(InsertRows, StoredGeneratedColumnsSeeDefaultsAndEarlierColumns) {
  SqlBench b;
  // The second generated column reads the first, so they must be computed in order and after
  // defaults are filled in: b = 4 gives s = 40 and then t = 41.
  b.ok("CREATE TABLE g (a INTEGER PRIMARY KEY, b INTEGER DEFAULT 4, "
       "s INTEGER GENERATED ALWAYS AS (b * 10) STORED, "
       "t INTEGER GENERATED ALWAYS AS (s + 1) STORED)");
  b.ok("INSERT INTO g (a) VALUES (1)");
  // The explicit NULL suppresses the default and carries through both expressions, leaving s and t
  // NULL.
  b.ok("INSERT INTO g (a, b) VALUES (2, NULL)");
  EXPECT_EQ(b.rows("g"), (std::vector<std::string>{"1|4|40|41", "2|NULL|NULL|NULL"}));
}

TEST(InsertSelect, ReadsEveryRowBeforeWritingTheFirst) {
  SqlBench b;
  b.ok("CREATE TABLE a (id INTEGER PRIMARY KEY, name TEXT)");
  b.ok("CREATE TABLE b (id INTEGER PRIMARY KEY, name TEXT)");
  b.ok("INSERT INTO a VALUES (1, 'x'), (2, 'y')");
  // The source rows carry keys that the table already holds, so the first write collides and the
  // table stays as it was.
  EXPECT_EQ(b.error_of("INSERT INTO a SELECT * FROM a"), "duplicate primary key");
  EXPECT_EQ(b.rows("a"), (std::vector<std::string>{"1|x", "2|y"}));
  auto copied = b.run("INSERT INTO b SELECT * FROM a");
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(copied->affected, 2u);
  EXPECT_EQ(b.rows("b"), b.rows("a"));
  // The column list names one target but the star yields two columns; the mismatch is refused
  // rather than cut to fit.
  EXPECT_EQ(b.error_of("INSERT INTO b (id) SELECT * FROM a"),
            "invalid value: INSERT ... SELECT column count mismatch: expected 1, got 2");
}

// Without a runner of its own the statement's query goes through the SELECT
// executor in the same transaction.
TEST(InsertSelect, RunsThroughTheSelectExecutorByDefault) {
  SqlBench b;
  b.ok("CREATE TABLE a (id INTEGER PRIMARY KEY, name TEXT)");
  b.ok("CREATE TABLE b (id INTEGER PRIMARY KEY, name TEXT)");
  b.ok("INSERT INTO a VALUES (1, 'x'), (2, 'y')");
  // Calls run_insert directly with just the transaction, the catalog and the parsed statement, so
  // no query runner is supplied.
  auto run = [&](const char* sql) {
    auto parsed = frontend::parse_statement(sql, false);
    EXPECT_TRUE(parsed.has_value());
    return run_insert(*b.txn, b.catalog, *parsed->as<frontend::InsertStmt>());
  };
  auto self = run("INSERT INTO a SELECT * FROM a");
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().message(), "duplicate primary key");
  // The filter keeps the row with id 2 alone, which becomes 12 and 'Y'. Arithmetic, a function
  // call and a WHERE clause show that the query is really executed and not copied table to table.
  auto copied = run("INSERT INTO b SELECT id + 10, upper(name) FROM a WHERE id > 1");
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(copied->affected, 1u);
  EXPECT_EQ(b.rows("b"), (std::vector<std::string>{"12|Y"}));
}

// The entry of a unique index on u(e) for value e: the row's primary key.
std::optional<std::string> row_through_index(SqlBench& b, std::int64_t e) {
  // Takes two steps, as an index lookup does: the encoded value finds the entry in the tree of ux,
  // and the bytes stored there are the encoded primary key that finds the row in u.
  KeyBuffer key;
  EXPECT_TRUE(encode_key_value(Value::integer(e), key));
  auto entry = b.txn->table_get(catalog::index_tree_name("u", "ux"), key);
  EXPECT_TRUE(entry.has_value());
  // Both a missing entry and an entry whose row is gone yield nullopt, so a caller cannot tell the
  // two apart.
  if (!*entry) return std::nullopt;
  auto row = b.txn->table_get("u", (*entry)->span());
  EXPECT_TRUE(row.has_value());
  if (!*row) return std::nullopt;
  // Decoding needs the key bytes as well as the row bytes.
  return SqlBench::render(decode_stored(*b.catalog.lookup_table("u"), (*entry)->span(), (*row)->span()));
}

TEST(InsertSavepoint, RollingBackAUniqueViolationKeepsTheOldEntry) {
  SqlBench b;
  b.ok("CREATE TABLE u (a INTEGER PRIMARY KEY, e INTEGER)");
  b.ok("CREATE UNIQUE INDEX ux ON u (e)");
  b.ok("INSERT INTO u VALUES (1, 5)");
  // The bench must not undo the failed statement by itself here, or the half-done state checked
  // below would already be gone.
  b.statement_rollback = false;
  // Taken after the first row is in place, so rolling back returns to exactly that one row and its
  // entry.
  auto sp = b.txn->savepoint();
  ASSERT_TRUE(sp.has_value());
  // The violating row is written, and its index entry replaces the old one
  // before the collision shows; only the rollback brings the old entry back.
  EXPECT_EQ(b.error_of("INSERT INTO u VALUES (2, 5)"), "unique constraint violated on index 'ux'");
  EXPECT_EQ(row_through_index(b, 5), std::optional<std::string>("2|5"));
  // The savepoint is moved into the call and must not be used afterwards.
  ASSERT_TRUE(b.txn->rollback_to_savepoint(std::move(*sp)));
  EXPECT_EQ(row_through_index(b, 5), std::optional<std::string>("1|5"));
  EXPECT_EQ(b.rows("u"), (std::vector<std::string>{"1|5"}));
  // The transaction has to remain usable after the rollback: key 2, refused before, is now stored
  // with a fresh entry.
  b.ok("INSERT INTO u VALUES (2, 6)");
  EXPECT_EQ(row_through_index(b, 6), std::optional<std::string>("2|6"));
}

TEST(InsertIndexes, CollationsPartialAndExpressionIndexes) {
  SqlBench b;
  b.ok("CREATE TABLE w (id INTEGER PRIMARY KEY, name TEXT, n INTEGER)");
  // NOCASE makes 'Abc' and 'aBC' the same index key, although the stored texts differ.
  b.ok("CREATE UNIQUE INDEX w_name ON w (name COLLATE NOCASE)");
  b.ok("CREATE UNIQUE INDEX w_pos ON w (n) WHERE n > 0");
  // Two rows share n = 0 and one has NULL; none of them satisfies n > 0, so they cannot collide on
  // w_pos.
  b.ok("INSERT INTO w VALUES (1, 'Abc', 0), (2, 'x', 0), (3, 'y', NULL), (4, 'z', 5)");
  // Each refused row breaks just one index: here n = 1 is unused and the name clashes, below the
  // name is new and n = 5 clashes.
  EXPECT_EQ(b.error_of("INSERT INTO w VALUES (5, 'aBC', 1)"), "unique constraint violated on index 'w_name'");
  EXPECT_EQ(b.error_of("INSERT INTO w VALUES (6, 'q', 5)"), "unique constraint violated on index 'w_pos'");
  b.ok("INSERT INTO w VALUES (7, 'r', 0)");
  std::size_t entries = 0;
  // Counts the entries in the tree itself. Row 5 with n = 1 would qualify for this index, so a
  // count of 1 also shows that its refused insert left no entry behind.
  auto scanned = catalog::scan_named_tree(*b.txn, catalog::index_tree_name("w", "w_pos"),
                                          [&](catalog::EntryBytes, catalog::EntryBytes) -> Result<void, SqlError> {
                                            ++entries;
                                            // An empty success result lets the scan go on to the
                                            // next entry.
                                            return {};
                                          });
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(entries, 1u);  // only n = 5: rows with n = 0 or NULL have no entry

  b.ok("CREATE TABLE x (id INTEGER PRIMARY KEY, v INTEGER)");
  // The index key is the computed remainder, so 11 and 21 both map to 1 and collide although the
  // column values differ.
  b.ok("CREATE UNIQUE INDEX x_mod ON x ((v % 10))");
  b.ok("INSERT INTO x VALUES (1, 11)");
  EXPECT_EQ(b.error_of("INSERT INTO x VALUES (2, 21)"), "unique constraint violated on index 'x_mod'");
}

TEST(InsertForeignKeys, NullsSelfReferencesNamesAndDeferredKeys) {
  SqlBench b;
  b.ok("CREATE TABLE p (x INTEGER, y INTEGER, PRIMARY KEY (x, y))");
  b.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, "
       "CONSTRAINT c_p FOREIGN KEY (a, b) REFERENCES p (x, y))");
  // With one referencing column NULL the composite key is not checked, so this passes while p is
  // still empty.
  b.ok("INSERT INTO c VALUES (1, 1, NULL)");
  // A named constraint is reported by its name, c_p; the unnamed ones below are reported by the
  // referenced table.
  EXPECT_EQ(b.error_of("INSERT INTO c VALUES (2, 1, 2)"), "FOREIGN KEY constraint violated: c_p");
  b.ok("INSERT INTO p VALUES (1, 2)");
  b.ok("INSERT INTO c VALUES (2, 1, 2)");

  b.ok("CREATE TABLE tree (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES tree (id))");
  // The row is its own parent. It must count as present when its reference is checked, or no first
  // row could enter with a parent.
  b.ok("INSERT INTO tree VALUES (1, 1)");
  b.ok("INSERT INTO tree VALUES (2, 1)");
  EXPECT_EQ(b.error_of("INSERT INTO tree VALUES (3, 9)"), "FOREIGN KEY constraint violated: tree");

  b.ok("CREATE TABLE q (id INTEGER PRIMARY KEY, code TEXT)");
  // The parent column is not the primary key of q, so the referenced value is matched through a
  // unique index.
  b.ok("CREATE UNIQUE INDEX q_code ON q (code)");
  b.ok("INSERT INTO q VALUES (1, 'k1')");
  b.ok("CREATE TABLE r (id INTEGER PRIMARY KEY, code TEXT REFERENCES q (code))");
  b.ok("INSERT INTO r VALUES (1, 'k1')");
  EXPECT_EQ(b.error_of("INSERT INTO r VALUES (2, 'k2')"), "FOREIGN KEY constraint violated: q");

  // An initially deferred key lets the insert succeed without a parent and queues the check on the
  // transaction instead.
  b.ok("CREATE TABLE dc (id INTEGER PRIMARY KEY, "
       "pid INTEGER REFERENCES p (x) DEFERRABLE INITIALLY DEFERRED)");
  auto sp = b.txn->savepoint();
  ASSERT_TRUE(sp.has_value());
  b.ok("INSERT INTO dc VALUES (1, 77)");
  ASSERT_EQ(b.txn->pending_fk_checks.size(), 1u);
  // The transaction holds its pending checks through a base type, so the test casts down to read
  // which tables and columns were recorded.
  const auto* check = dynamic_cast<const catalog::DeferredFkCheck*>(b.txn->pending_fk_checks[0].get());
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->child_table, "dc");
  EXPECT_EQ(check->referenced_table, "p");
  EXPECT_EQ(check->child_columns, (std::vector<std::string>{"pid"}));
  // The queued check must go together with the row that caused it; left behind, it would refer to
  // a row that no longer exists.
  ASSERT_TRUE(b.txn->rollback_to_savepoint(std::move(*sp)));
  EXPECT_TRUE(b.txn->pending_fk_checks.empty());
}

TEST(InsertBookkeeping, IntegerAppendsKeepTheSmallestKeyOtherWritesMarkTheTable) {
  SqlBench b;
  // Created as Items but written as items and ITEMS, so the bookkeeping has to find one entry
  // whatever the case of the name.
  b.ok("CREATE TABLE Items (id INTEGER PRIMARY KEY, v TEXT)");
  b.ok("CREATE TABLE named (k TEXT PRIMARY KEY)");
  b.ok("INSERT INTO items VALUES (5, 'a'), (6, 'a'), (7, 'a'), (8, 'a'), (9, 'a')");
  b.ok("INSERT INTO ITEMS VALUES (4, 'b'), (3, 'b')");
  // After keys 5 to 9 and then 4 and 3, the remembered key is 3, and integer-key inserts do not
  // mark the table as changed.
  EXPECT_EQ(b.catalog.insert_cache_value("items"), std::optional<std::uint64_t>(3));
  EXPECT_FALSE(b.catalog.table_changed("items"));
  b.ok("INSERT INTO items VALUES (-2, 'c')");
  // The cache holds the key's 64-bit pattern as an unsigned number. As such, -2 is far larger than
  // 3, so it is the smallest key just in signed order.
  EXPECT_EQ(b.catalog.insert_cache_value("items"), std::optional<std::uint64_t>(static_cast<std::uint64_t>(-2)));
  EXPECT_FALSE(b.catalog.table_changed("named"));
  b.ok("INSERT INTO named VALUES ('x')");
  EXPECT_TRUE(b.catalog.table_changed("named"));
  // A TEXT key has no integer to remember, so the insert marks the table as changed instead.
  EXPECT_FALSE(b.catalog.insert_cache_value("named").has_value());
}

TEST(InsertCancellation, ATrippedTokenStopsBeforeTheNextRow) {
  SqlBench b;
  b.ok("CREATE TABLE t (a INTEGER PRIMARY KEY)");
  b.txn->cancel_token = std::make_shared<CancelToken>();
  // Tripped before the statement starts, so not even the first row is written.
  b.txn->cancel_token->trip();
  EXPECT_EQ(b.error_of("INSERT INTO t VALUES (1)"), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace orvanta::sql::write::test

namespace orvanta::sql::write::test {
namespace {

TEST(InsertVirtualColumns, ChecksAndIndexesReadTheComputedValue) {
  SqlBench b;
  // With x = b - 10, the value b = 11 gives 1, b = 10 gives 0 and fails the CHECK, and a second b
  // = 11 repeats 1 in the unique index. Both have to work on a value computed for the row, since x
  // itself is not stored and reads back as NULL.
  b.ok("CREATE TABLE v (a INTEGER PRIMARY KEY, b INTEGER, "
       "x INTEGER GENERATED ALWAYS AS (b - 10) VIRTUAL CHECK (x <> 0))");
  b.ok("CREATE UNIQUE INDEX v_x ON v (x)");
  b.ok("INSERT INTO v (a, b) VALUES (1, 11)");
  EXPECT_EQ(b.error_of("INSERT INTO v (a, b) VALUES (2, 10)"), "CHECK constraint failed: x");
  EXPECT_EQ(b.error_of("INSERT INTO v (a, b) VALUES (3, 11)"), "unique constraint violated on index 'v_x'");
  EXPECT_EQ(b.rows("v"), (std::vector<std::string>{"1|11|NULL"}));
}

TEST(InsertIndexes, AUniqueIndexBackingANoCasePrimaryKeyReportsADuplicateKey) {
  SqlBench b;
  b.ok("CREATE TABLE n (k TEXT COLLATE NOCASE PRIMARY KEY, v INTEGER)");
  b.ok("CREATE UNIQUE INDEX n_k ON n (k)");
  b.ok("INSERT INTO n VALUES ('Abc', 1)");
  // The clash comes from the case-insensitive comparison, but since the index covers the primary
  // key, the error names the key and not n_k.
  EXPECT_EQ(b.error_of("INSERT INTO n VALUES ('aBC', 2)"), "duplicate primary key");
  // An INTEGER key never needs the index: the row write itself refuses.
  b.ok("CREATE TABLE i (k INTEGER PRIMARY KEY)");
  b.ok("CREATE UNIQUE INDEX i_k ON i (k)");
  b.ok("INSERT INTO i VALUES (1)");
  EXPECT_EQ(b.error_of("INSERT INTO i VALUES (1)"), "duplicate primary key");
}

TEST(InsertBookkeeping, DroppingAMissingAnnSegmentIsNoError) {
  orvanta::test::TestDb db;
  auto txn = db.writer();
  // No segment table exists yet, and dropping it still succeeds, so callers need not look first.
  EXPECT_TRUE(drop_ann_segment_table(*txn, "items"));
  // The segment table's name is the prefix __annseg_ followed by the table name; creating it by
  // hand gives the second call something to drop, as the failed open afterwards confirms.
  ASSERT_TRUE(txn->create_table("__annseg_items"));
  EXPECT_TRUE(drop_ann_segment_table(*txn, "items"));
  EXPECT_FALSE(txn->open_table("__annseg_items").has_value());
}

}  // namespace
}  // namespace orvanta::sql::write::test
