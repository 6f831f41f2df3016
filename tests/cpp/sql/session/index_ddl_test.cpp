// CREATE INDEX, DROP INDEX and REINDEX as SQL text: the trees they create,
// fill and remove, their refusals, and index reads that agree with a full
// scan of the same rows.
#include <gtest/gtest.h>

#include "sql/catalog/catalog.h"
#include "sql/catalog/index_build.h"
#include "sql/ddl/index_ddl.h"
#include "sql/frontend/parse_sql.h"
#include "sql_e2e_support.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session::test {
namespace {

// Runs index statements as SQL text, compares each outcome string, and then looks past the SQL
// layer at the stored trees to see what a statement built, refilled or removed. The tests work on
// the fixture's one database and session, so statements build on what earlier ones left, and the
// order of cases in a list matters. Some tests damage or add trees through a separate write
// transaction, which they do while the session has no transaction open. The last test leaves the
// session's path and drives the two phases of a concurrent build by hand.
class IndexDdlTest : public SqlE2e {
 protected:
  // Cases run in list order on the same session. A mismatch is recorded without stopping the list,
  // so later cases still run, and the SQL text in the message tells which one differed.
  void expect_exec(const std::vector<SqlCase>& cases) {
    for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  }
  // Two results must be kept apart: nullopt means there is no such tree, while 0 means the tree
  // exists and is empty.
  std::optional<std::size_t> entries(std::string_view tree) { return tree_entries(*db_, tree); }
  // Changes trees behind the session's back, committed.
  template <class F>
  void raw_write(F f) {
    // ASSERT_TRUE returns from the enclosing function, which is why this helper and the callbacks
    // that use it must return void.
    auto txn = db_->txn_manager().begin_write();
    ASSERT_TRUE(txn);
    f(**txn);
    // The transaction is moved into the commit, so f may use its reference only during the call
    // and must not keep it.
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
};

TEST_F(IndexDdlTest, CreateIndexTreesAndRefusals) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT, d INTERVAL,"
      " g INTEGER GENERATED ALWAYS AS (a + 1) VIRTUAL, v VECTOR(2));"
      "INSERT INTO t (id, a, s) VALUES (1, 10, 'x'), (2, 10, 'y'), (3, 30, NULL)");
  // The order carries meaning. Five refusals of nx come before the case that creates it, which
  // shows that a refused statement does not take the name. The unique index on a fails because
  // rows 1 and 2 both hold 10.
  expect_exec({
      {"CREATE INDEX IX ON t (a)", "ok"},
      {"CREATE INDEX ix ON T (s)", "index 'ix' already exists"},
      {"CREATE INDEX IF NOT EXISTS ix ON t (s)", "ok"},
      {"CREATE UNIQUE INDEX ux ON t (a)", "unique constraint violated on index 'ux'"},
      {"CREATE INDEX nx ON missing (a)", "table 'missing' not found"},
      {"CREATE INDEX nx ON t (nope)", "column 'nope' not found"},
      {"CREATE INDEX nx ON t (g)", "unsupported: cannot CREATE INDEX on VIRTUAL generated column 'g'"},
      {"CREATE INDEX nx ON t (d COLLATE NOCASE)", "unsupported: collations are not supported by type INTERVAL"},
      {"CREATE INDEX nx ON t ((a + 1) COLLATE NOCASE)", "unsupported: expression index keys require BINARY collation"},
      {"CREATE INDEX nx ON t (a COLLATE NOCASE)", "ok"},
      {"CREATE INDEX ax ON t USING ann (a)", "unsupported: ANN index requires a VECTOR column, got INTEGER"},
      {"CREATE INDEX ax ON t USING ann (v) WITH (filters = 'v')",
       "unsupported: ANN filter column 'v' cannot also be the indexed vector column"},
      {"CREATE INDEX ax ON t USING ann (v) WITH (filters = 'g')",
       "unsupported: ANN filter column 'g' cannot be a VIRTUAL generated column"},
  });
  // A tree is named from the table and the index in lower case, so IX on t is looked up as
  // __idx_t_ix. The NULL in s plays no part here: the index is on a, and all three rows have an
  // entry.
  EXPECT_EQ(entries("__idx_t_ix"), 3u);
  EXPECT_EQ(entries("__idx_t_ux"), std::nullopt);  // the failed build left nothing
  const std::optional<TableSchema> t = connection_.table_schema("t");
  ASSERT_TRUE(t);
  // Only ix and nx were added. The IF NOT EXISTS case also answered ok, but it added nothing.
  ASSERT_EQ(t->indexes.size(), 2u);
  EXPECT_EQ(t->indexes[0].name, "ix");
  // NOCASE is accepted on an INTEGER column and kept in the schema, whereas the INTERVAL column
  // refused it.
  EXPECT_EQ(t->indexes[1].columns[0].column()->collation, Collation::NoCase);
}

TEST_F(IndexDdlTest, IndexReadsAgreeWithAFullScan) {
  // The same rows in an indexed and a bare table; every query must give the
  // same rows from both.
  for (const char* table : {"t", "bare"}) {
    run(std::string("CREATE TABLE ") + table + " (id INTEGER PRIMARY KEY, a INTEGER, s TEXT, u INTEGER)");
    // The values give each query below something to find: a runs through 0 to 5, s is NULL in
    // every fifth row, and u is 100 - i, hence distinct, as the unique index needs. For example, u
    // = 77 is row 23.
    for (int i = 1; i <= 40; ++i) {
      const std::string s = i % 5 == 0 ? "NULL" : "'s" + std::to_string(i % 7) + "'";
      run(std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(i) + ", " + std::to_string(i % 6) +
          ", " + s + ", " + std::to_string(100 - i) + ")");
    }
  }
  // The indexes are created after the rows, so their entries come from the build and not from
  // inserts.
  run("CREATE INDEX plain ON t (a);"
      "CREATE UNIQUE INDEX uniq ON t (u);"
      "CREATE INDEX part ON t (s) WHERE a > 2;"
      "CREATE INDEX expr ON t ((a * 10 + 1))");
  for (const char* where : {"a = 3", "a BETWEEN 1 AND 2", "u = 77", "u > 95", "s = 's3' AND a > 2",
                            "s IS NULL AND a > 2", "a * 10 + 1 = 41", "a * 10 + 1 < 15"}) {
    // The fixed order lets the two results be compared as plain text.
    const std::string tail = std::string(" WHERE ") + where + " ORDER BY id";
    const std::string indexed = rows("SELECT id, a, s, u FROM t" + tail);
    EXPECT_EQ(indexed, rows("SELECT id, a, s, u FROM bare" + tail)) << where;
    // Without this check, two empty answers would agree and the case would prove nothing.
    EXPECT_FALSE(indexed.empty()) << where;
  }
}

TEST_F(IndexDdlTest, DropIndexRefusals) {
  // None of these tables gets an explicit index. The names dropped below belong to indexes made
  // for the constraints themselves.
  run("CREATE TABLE k (name TEXT COLLATE NOCASE PRIMARY KEY);"
      "CREATE TABLE p (id INTEGER PRIMARY KEY, code INTEGER UNIQUE);"
      "CREATE TABLE c (id INTEGER PRIMARY KEY, pc INTEGER REFERENCES p (code))");
  expect_exec({
      {"DROP INDEX nothere", "index 'nothere' not found"},
      {"DROP INDEX IF EXISTS nothere", "ok"},
      {"DROP INDEX __pk_k", "unsupported: cannot drop index '__pk_k': required to enforce the primary key of 'k'"},
      {"DROP INDEX __FK_C_0", "unsupported: cannot drop index '__fk_c_0': required to enforce a foreign key on 'c'"},
      {"DROP INDEX __uq_p_0", "unsupported: cannot drop index '__uq_p_0': required by a reference to 'p'"},
      // A second index that enforces the key lets the first one go.
      {"CREATE UNIQUE INDEX k2 ON k (name COLLATE NOCASE)", "ok"},
      {"DROP INDEX __pk_k", "ok"},
      {"CREATE INDEX c2 ON c (pc)", "ok"},
      {"DROP INDEX __fk_c_0", "ok"},
  });
  EXPECT_EQ(entries("__idx_k___pk_k"), std::nullopt);
  EXPECT_EQ(entries("__idx_c___fk_c_0"), std::nullopt);
  // The two values are equal under NOCASE. With __pk_k gone, k2 is the index left to enforce the
  // key, and the refusal still speaks of the primary key.
  EXPECT_EQ(exec("INSERT INTO k VALUES ('A'), ('a')"), "duplicate primary key");
}

TEST_F(IndexDdlTest, DroppingAnAnnIndexDropsTheSegment) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(2));"
      "CREATE INDEX ai ON t USING ann (v)");
  // The segment tree is made by hand and left empty, so the test needs no vectors. The count of 0
  // that follows proves it was there before the drop.
  raw_write([](WriteTxn& txn) { ASSERT_TRUE(txn.create_table("__annseg_t")); });
  EXPECT_EQ(entries("__annseg_t"), 0u);
  EXPECT_EQ(exec("DROP INDEX ai"), "ok");
  EXPECT_EQ(entries("__annseg_t"), std::nullopt);
  EXPECT_EQ(entries("__idx_t_ai"), std::nullopt);
}

TEST_F(IndexDdlTest, ReindexTargets) {
  // The name ix is used twice on purpose, for a table and for an index on the other table, so that
  // each form of REINDEX has to choose.
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);"
      "CREATE TABLE ix (id INTEGER PRIMARY KEY, b INTEGER);"
      "CREATE INDEX ix ON t (a);"
      "CREATE INDEX ib ON ix (b);"
      "INSERT INTO t VALUES (1, 1), (2, 2);"
      "INSERT INTO ix VALUES (1, 1)");
  // Entries lost behind the session's back come back with each target.
  auto empty_both = [&] {
    raw_write([](WriteTxn& txn) {
      ASSERT_TRUE(txn.clear_table("__idx_t_ix"));
      ASSERT_TRUE(txn.clear_table("__idx_ix_ib"));
    });
  };
  // Clearing keeps the trees but removes their entries. A target that was not rebuilt therefore
  // shows 0, and a rebuilt one shows its table's row count: 2 for t, 1 for ix.
  empty_both();
  EXPECT_EQ(exec("REINDEX"), "ok");
  EXPECT_EQ(entries("__idx_t_ix"), 2u);
  EXPECT_EQ(entries("__idx_ix_ib"), 1u);
  empty_both();
  EXPECT_EQ(exec("REINDEX TABLE T"), "ok");
  EXPECT_EQ(entries("__idx_t_ix"), 2u);
  EXPECT_EQ(entries("__idx_ix_ib"), 0u);
  EXPECT_EQ(exec("REINDEX ix"), "ok");  // the table ix, not the index ix
  EXPECT_EQ(entries("__idx_ix_ib"), 1u);
  empty_both();
  EXPECT_EQ(exec("REINDEX INDEX ix"), "ok");
  EXPECT_EQ(entries("__idx_t_ix"), 2u);
  EXPECT_EQ(entries("__idx_ix_ib"), 0u);
  // The tree of ib is still empty at this point, so the count after this list shows that the first
  // case refilled it.
  expect_exec({
      {"REINDEX ib", "ok"},  // no table of that name: the index
      {"REINDEX nothing", "table 'nothing' not found"},
      {"REINDEX TABLE ib", "table 'ib' not found"},
      {"REINDEX INDEX nothing", "index 'nothing' not found"},
  });
  EXPECT_EQ(entries("__idx_ix_ib"), 1u);
}

TEST_F(IndexDdlTest, ReindexFailureLeavesTheTransactionUsable) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);"
      "CREATE INDEX ix ON t (a);"
      "CREATE TABLE u (id INTEGER PRIMARY KEY);"
      "INSERT INTO t VALUES (1, 1)");
  // The catalog still lists the index while its tree is gone, so REINDEX finds its target and then
  // fails in storage.
  raw_write([](WriteTxn& txn) { ASSERT_TRUE(txn.drop_table("__idx_t_ix")); });
  // Table u has no secondary index, so its inserts stay clear of the missing tree. One insert
  // comes before the two failures and one after; both must survive the commit.
  expect_exec({
      {"BEGIN", "ok"},
      {"INSERT INTO u VALUES (1)", "1 rows"},
      {"REINDEX INDEX ix", "storage error: table not found: __idx_t_ix"},
      {"REINDEX", "storage error: table not found: __idx_t_ix"},
      {"INSERT INTO u VALUES (2)", "1 rows"},
      {"COMMIT", "ok"},
  });
  EXPECT_EQ(rows("SELECT id FROM u ORDER BY id"), "1, 2");
}

TEST_F(IndexDdlTest, ConcurrentCreateIndexBuildsWhatThePlainOneBuilds) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT);"
      "INSERT INTO t VALUES (1, 10, 'x'), (2, 10, 'y'), (3, 30, NULL), (4, NULL, 'z')");
  // The name ux fails on a, where 10 occurs twice, and is then free for s, whose values are
  // distinct apart from a single NULL.
  expect_exec({
      {"CREATE INDEX CONCURRENTLY c1 ON T (a, s)", "ok"},
      {"CREATE INDEX plain1 ON t (a, s)", "ok"},
      {"CREATE INDEX CONCURRENTLY c1 ON t (s)", "index 'c1' already exists"},
      {"CREATE INDEX CONCURRENTLY IF NOT EXISTS c1 ON t (s)", "ok"},
      {"CREATE INDEX CONCURRENTLY nx ON nope (a)", "table 'nope' not found"},
      {"CREATE INDEX CONCURRENTLY nx ON t (nope)", "column 'nope' not found"},
      {"CREATE UNIQUE INDEX CONCURRENTLY ux ON t (a)", "unique constraint violated on index 'ux'"},
      {"CREATE UNIQUE INDEX CONCURRENTLY ux ON t (s)", "ok"},
  });
  EXPECT_EQ(entries("__idx_t_c1"), entries("__idx_t_plain1"));
  // The comparison above would also hold if both trees were absent, so the count is pinned too.
  // Rows with a NULL in a key column have entries as well.
  EXPECT_EQ(entries("__idx_t_c1"), 4u);
  EXPECT_EQ(entries("__idx_t_ux"), 4u);
  EXPECT_EQ(entries("__idx_t_nx"), std::nullopt);
  EXPECT_EQ(rows("SELECT id FROM t WHERE a = 10 AND s = 'y'"), "2");
  // A TEMP table's index goes to its internal tree.
  run("CREATE TEMP TABLE tt (id INTEGER PRIMARY KEY, a INTEGER); INSERT INTO tt VALUES (1, 5)");
  EXPECT_EQ(exec("CREATE INDEX CONCURRENTLY ti ON tt (a)"), "ok");
  EXPECT_EQ(rows("SELECT id FROM tt WHERE a = 5"), "1");
  // Inside BEGIN the statement is an ordinary CREATE INDEX of the transaction.
  expect_exec({{"BEGIN", "ok"}, {"CREATE INDEX CONCURRENTLY c2 ON t (s)", "ok"}, {"ROLLBACK", "ok"}});
  EXPECT_EQ(entries("__idx_t_c2"), std::nullopt);
}

TEST_F(IndexDdlTest, ConcurrentCreateIndexStopsWhenCancelled) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER); INSERT INTO t VALUES (1, 1)");
  auto token = std::make_shared<CancelToken>();
  // The token is tripped before the statement starts, so the outcome does not depend on timing.
  token->trip();
  db_->set_cancel_token(token);
  EXPECT_EQ(exec("CREATE INDEX CONCURRENTLY c ON t (a)"), "storage error: the operation was cancelled");
  EXPECT_EQ(entries("__idx_t_c"), std::nullopt);
  // With the token removed the same statement succeeds, so the cancelled attempt left nothing that
  // blocks the name.
  db_->set_cancel_token(nullptr);
  EXPECT_EQ(exec("CREATE INDEX CONCURRENTLY c ON t (a)"), "ok");
}

// The two phases one after the other, with a commit by someone else between
// them or not: prebuilt entries are written only when nothing changed.
TEST_F(IndexDdlTest, PrebuiltEntriesAreUsedOnlyAtTheirGeneration) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER); INSERT INTO t VALUES (1, 1), (2, 2)");
  const auto statement = [](const char* sql) {
    auto parsed = frontend::parse_statement(sql, false);
    EXPECT_TRUE(parsed) << sql;
    return std::move(*parsed);
  };
  const catalog::CatalogEngine engine{db_->txn_manager(), nullptr};
  // Plays both phases in turn: collect the entries under a read snapshot, then create the index in
  // a write transaction that receives them.
  const auto build = [&](const frontend::Statement& stmt, bool commit_between) {
    catalog::Catalog catalog;
    std::optional<ddl::PrebuiltIndexEntries> prebuilt;
    {
      // The inner scope ends the snapshot before any later write, and only the collected entries
      // outlive it.
      auto read = db_->txn_manager().begin_read();
      ASSERT_TRUE(catalog.begin_sql_txn(engine, *read));
      auto collected = ddl::prebuild_index_entries(*read, catalog, *stmt.as<frontend::CreateIndexStmt>());
      ASSERT_TRUE(collected) << collected.error().message();
      prebuilt = std::move(*collected);
    }
    ASSERT_TRUE(prebuilt);
    if (commit_between) {
      // The id is derived from the generation and starts above 10, so it cannot meet rows 1 and 2.
      run("INSERT INTO t VALUES (" + std::to_string(10 + prebuilt->generation) + ", 9)");
    } else {
      // Entries that are not the table's show which ones were written.
      std::get<KeyValueBatch::Ordered>(prebuilt->batch.form).entries.pop_back();
    }
    auto write = db_->txn_manager().begin_write();
    ASSERT_TRUE(write);
    // The catalog is loaded again through the write transaction, so the second phase does not work
    // from the snapshot's view of it.
    ASSERT_TRUE(catalog.load(engine, **write));
    auto created = ddl::execute_create_index(**write, catalog, *stmt.as<frontend::CreateIndexStmt>(),
                                             std::move(prebuilt));
    ASSERT_TRUE(created) << created.error().message();
    ASSERT_TRUE(WriteTxn::commit(std::move(*write)));
  };
  // Two entries were collected and one was removed. A fresh collection would write 2, so a count
  // of 1 can only come from the prebuilt batch.
  build(statement("CREATE INDEX CONCURRENTLY same ON t (a)"), false);
  EXPECT_EQ(entries("__idx_t_same"), 1u);  // the snapshot's (trimmed) entries
  // Here the insert commits between the phases. Using the old batch would give 2 entries, one
  // short of the table's three rows.
  build(statement("CREATE INDEX CONCURRENTLY moved ON t (a)"), true);
  EXPECT_EQ(entries("__idx_t_moved"), 3u);  // recollected: the new row is in
}

}  // namespace
}  // namespace orvanta::sql::session::test
