// Materialized views through a connection: creation and its refusals (which
// leave nothing behind), dependents and CASCADE, REFRESH plain and
// CONCURRENTLY with their refusals and roll-backs, the row difference, and
// the write phase of a concurrent refresh run outside a transaction.
#include "core/database_core.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/definition_rows.h"
#include "sql/ddl/matview_refresh.h"
#include "sql/ddl/view_ddl.h"
#include "sql/frontend/statement.h"
#include "sql/rows/schema_encoding.h"
#include "sql/session/session.h"
#include "sql_e2e_support.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session::test {
namespace {

// Each test starts from the same three-row table t, changes it with SQL on one connection, and
// compares answers and errors as plain text, so a refusal is checked the same way as a result. The
// database and its connection are shared within a test: a BEGIN in one call is still open for the
// next, and several tests rely on that. Where SQL can't reach a state, a test goes under it,
// through the session's catalog and open write transaction, and calls the DDL functions itself.
class SqlMatview : public SqlE2e {
 protected:
  void SetUp() override {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);"
        "INSERT INTO t VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3)");
  }

  // Every materialized view and table name, for "nothing was left".
  std::string names() {
    // The two lists are joined by " / ", so a result that starts with " / " means no materialized
    // view is left.
    return rows("SELECT matviewname FROM pg_matviews ORDER BY 1") + " / " +
           rows("SELECT table_name FROM information_schema.tables ORDER BY 1");
  }

  // Dereferences the session's write transaction, so a BEGIN must have run first. Don't keep the
  // reference past the COMMIT or ROLLBACK.
  WriteTxn& open_write() { return *connection_.session_for_internal_use().txn.write(); }
};

TEST_F(SqlMatview, CreationDerivesTheBackingTable) {
  // Three cases: filled, created WITH NO DATA, and filled by a query that found nothing. The
  // unquoted M is stored and listed as m.
  run("CREATE MATERIALIZED VIEW M AS SELECT id, name FROM t;"
      "CREATE MATERIALIZED VIEW e AS SELECT id, qty FROM t WITH NO DATA;"
      "CREATE MATERIALIZED VIEW none AS SELECT id, qty FROM t WHERE id > 9");
  // `none` counts as populated although it is empty, because its query ran; e doesn't. Their
  // column types differ too: e reports INTEGER for id and qty, while the query that ran and
  // returned no rows gives TEXT. In m the first column is the key, hence its NO under is_nullable.
  expect_rows({
      {"SELECT * FROM m ORDER BY id", "1|a, 2|b, 3|c"},
      {"SELECT matviewname, ispopulated FROM pg_matviews ORDER BY 1", "e|FALSE, m|TRUE, none|TRUE"},
      {"SELECT count(*) FROM e", "0"},
      {"SELECT column_name, data_type, is_nullable FROM information_schema.columns WHERE table_name = 'm' "
       "ORDER BY ordinal_position",
       "id|INTEGER|NO, name|TEXT|YES"},
      {"SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'e' "
       "ORDER BY ordinal_position",
       "id|INTEGER, qty|INTEGER"},
      {"SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'none' "
       "ORDER BY ordinal_position",
       "id|TEXT, qty|TEXT"},
  });
  EXPECT_EQ(exec("CREATE MATERIALIZED VIEW m AS SELECT 1"), "unsupported: materialized view 'm' already exists");
  // IF NOT EXISTS turns the name clash into ok, even though the body differs from the one m was
  // created with.
  EXPECT_EQ(exec("CREATE MATERIALIZED VIEW IF NOT EXISTS m AS SELECT 1"), "ok");
  EXPECT_EQ(exec("INSERT INTO m VALUES (9, 'z')"),
            "cannot modify view 'materialized view 'm' is read-only — use REFRESH MATERIALIZED VIEW'");
  // Reopening reads the definitions back from the catalog trees.
  Connection again = connect(db_);
  auto read = again.query("SELECT matviewname, ispopulated FROM pg_matviews ORDER BY 1");
  // ASSERT rather than EXPECT, since the next line dereferences the result.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rows.size(), 3u);
}

TEST_F(SqlMatview, RefusedCreationsLeaveNothing) {
  run("CREATE VIEW v AS SELECT 1 AS one");
  // Taken after v is created, so v is part of the expected state.
  const std::string before = names();
  // The first column of the SELECT becomes the primary key, which is what several of these break.
  // With qty 1, 2, 3 the integer division qty / 2 gives 0, 1, 1, a repeated key; under NOCASE the
  // added 'A' equals 'a'. The UNION case has random() in the WHERE of its second arm, so the check
  // has to go through each arm.
  const Step refusals[] = {
      {"CREATE MATERIALIZED VIEW m AS SELECT NULL AS id, name FROM t",
       "NOT NULL constraint failed: matview primary-key column produced NULL — first column of SELECT must be "
       "NOT NULL"},
      {"CREATE MATERIALIZED VIEW m AS SELECT qty / 2 AS half, name FROM t", "duplicate primary key"},
      {"CREATE MATERIALIZED VIEW m AS SELECT name COLLATE NOCASE AS k FROM t UNION ALL SELECT 'A'",
       "duplicate primary key"},
      {"CREATE MATERIALIZED VIEW m AS SELECT id, id FROM t", "duplicate column: id"},
      {"CREATE MATERIALIZED VIEW m AS SELECT id, random() AS r FROM t",
       "unsupported: non-deterministic function 'random' in matview definition"},
      {"CREATE MATERIALIZED VIEW m AS SELECT id FROM t WHERE id > 0 UNION SELECT id FROM t WHERE random() > 2",
       "unsupported: non-deterministic function 'random' in matview definition"},
      {"CREATE MATERIALIZED VIEW v AS SELECT 1", "unsupported: name 'v' already in use"},
      {"CREATE MATERIALIZED VIEW t AS SELECT 1", "unsupported: name 't' already in use"},
      {"CREATE MATERIALIZED VIEW m AS SELECT * FROM nothere", "table 'nothere' not found"},
  };
  for (const Step& s : refusals) EXPECT_EQ(exec(s.sql), s.outcome) << s.sql;
  // One comparison after the loop is enough: anything a refused creation left behind would still
  // be listed here.
  EXPECT_EQ(names(), before);
  // Inside a transaction the refusal undoes itself and the transaction goes on.
  run("BEGIN");
  EXPECT_EQ(exec("CREATE MATERIALIZED VIEW m AS SELECT qty / 2 AS half FROM t"), "duplicate primary key");
  // Shows that the failed CREATE didn't end or spoil the transaction, which still takes a write
  // and then commits.
  EXPECT_EQ(exec("INSERT INTO t VALUES (4, 'd', 4)"), "1 rows");
  run("COMMIT");
  EXPECT_EQ(names(), before);
  // A volatile call the body check does not look into is accepted.
  EXPECT_EQ(exec("CREATE MATERIALIZED VIEW m AS SELECT id, CAST(random() AS TEXT) AS r FROM t"), "ok");
}

TEST_F(SqlMatview, DroppingWithDependents) {
  // v and m2 read m directly, while `late` reaches it as the third table of a join chain. x is a
  // plain table, used below for the wrong-kind drops.
  run("CREATE TABLE x (id INTEGER PRIMARY KEY);"
      "CREATE MATERIALIZED VIEW m AS SELECT id, name FROM t;"
      "CREATE MATERIALIZED VIEW m2 AS SELECT id FROM m;"
      "CREATE VIEW v AS SELECT * FROM m;"
      "CREATE VIEW late AS SELECT t.id FROM t JOIN x ON x.id = t.id JOIN m ON m.id = t.id");
  // The steps run in order on the same state: the refusals before the CASCADE have to leave m in
  // place for it. A plain table under DROP MATERIALIZED VIEW is reported as not found, and IF
  // EXISTS makes that ok without dropping x.
  const Step steps[] = {
      {"DROP MATERIALIZED VIEW m", "unsupported: cannot drop materialized view 'm': depended on by view 'v', "
                                   "materialized view 'm2'"},
      {"DROP TABLE m", "unsupported: cannot drop materialized view 'm' with DROP TABLE; use DROP MATERIALIZED VIEW"},
      {"TRUNCATE m", "cannot modify view 'm'"},
      {"DROP MATERIALIZED VIEW nothere", "table 'nothere' not found"},
      {"DROP MATERIALIZED VIEW x", "table 'x' not found"},
      {"DROP MATERIALIZED VIEW IF EXISTS x", "ok"},
      {"DROP MATERIALIZED VIEW m CASCADE", "ok"},
  };
  for (const Step& s : steps) EXPECT_EQ(exec(s.sql), s.outcome) << s.sql;
  // CASCADE took m, m2 and v. `late` is not among the dependents named above and stays, so reading
  // it reports the absent m.
  EXPECT_EQ(names(), " / late, t, x");
  EXPECT_EQ(rows("SELECT * FROM late"), "table 'm' not found");
}

TEST_F(SqlMatview, CascadeEndsOnACycleOfReferences) {
  // a reads view b, which DROP VIEW may not drop; b's row is taken out of
  // the catalog (as a file of an older version may hold it) and a
  // materialized view b made to read a, so each names the other.
  run("CREATE TABLE s (id INTEGER PRIMARY KEY); INSERT INTO s VALUES (1);"
      "CREATE VIEW b AS SELECT id FROM s;"
      "CREATE MATERIALIZED VIEW a AS SELECT id FROM b");
  // Confirms that SQL refuses this drop, which is why the row is removed by hand below.
  EXPECT_EQ(exec("DROP VIEW b"), "unsupported: cannot drop view 'b': materialized view 'a' depends on it");
  run("BEGIN");
  // b has to go both from the stored rows and from the session's loaded catalog; otherwise the
  // name would still count as in use when the materialized view b is created.
  ASSERT_TRUE(ddl::delete_view_row(open_write(), "b"));
  connection_.session_for_internal_use().catalog.remove_view("b");
  run("CREATE MATERIALIZED VIEW b AS SELECT id FROM a; COMMIT");
  // Following dependents from a leads to b and from b back to a, so the walk must not visit a name
  // twice. Both views are gone afterwards.
  EXPECT_EQ(exec("DROP MATERIALIZED VIEW a CASCADE"), "ok");
  EXPECT_EQ(names(), " / s, t");
}

TEST_F(SqlMatview, RefreshRefusals) {
  // The BEGIN at the end puts all the steps below inside one transaction.
  run("CREATE MATERIALIZED VIEW m AS SELECT id, name FROM t;"
      "CREATE MATERIALIZED VIEW e AS SELECT id FROM t WITH NO DATA;"
      "CREATE MATERIALIZED VIEW u AS SELECT id FROM t;"
      "CREATE UNIQUE INDEX u_id ON u (id);"
      "BEGIN");
  // The order matters. e has neither data nor a unique index and is first refused for the missing
  // data, so that check comes before the index check. The plain REFRESH then populates it, and the
  // same concurrent statement now fails on the index instead.
  const Step steps[] = {
      {"REFRESH MATERIALIZED VIEW nothere", "table 'nothere' not found"},
      {"REFRESH MATERIALIZED VIEW CONCURRENTLY e",
       "unsupported: REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used when the materialized view 'e' is not "
       "populated"},
      {"REFRESH MATERIALIZED VIEW CONCURRENTLY m",
       "unsupported: cannot refresh materialized view 'm' concurrently — it requires a UNIQUE index"},
      {"REFRESH MATERIALIZED VIEW e", "ok"},
      {"REFRESH MATERIALIZED VIEW CONCURRENTLY e",
       "unsupported: cannot refresh materialized view 'e' concurrently — it requires a UNIQUE index"},
      {"REFRESH MATERIALIZED VIEW CONCURRENTLY u", "ok"},
  };
  for (const Step& s : steps) EXPECT_EQ(exec(s.sql), s.outcome) << s.sql;
  run("COMMIT");
  EXPECT_EQ(rows("SELECT matviewname, ispopulated FROM pg_matviews ORDER BY 1"), "e|TRUE, m|TRUE, u|TRUE");
}

// Outside a transaction the concurrent form reads on a snapshot and writes
// the difference in a short transaction of its own.
TEST_F(SqlMatview, ConcurrentRefreshOutsideATransaction) {
  // u and p share one query. p is refreshed in the plain form and serves as the yardstick for the
  // concurrent refresh of u.
  run("CREATE MATERIALIZED VIEW m AS SELECT id, name FROM t;"
      "CREATE MATERIALIZED VIEW e AS SELECT id FROM t WITH NO DATA;"
      "CREATE MATERIALIZED VIEW u AS SELECT id, name FROM t;"
      "CREATE UNIQUE INDEX u_id ON u (id);"
      "CREATE MATERIALIZED VIEW p AS SELECT id, name FROM t;"
      "CREATE UNIQUE INDEX p_id ON p (id)");
  const Step refusals[] = {
      {"REFRESH MATERIALIZED VIEW CONCURRENTLY nothere", "table 'nothere' not found"},
      {"REFRESH MATERIALIZED VIEW CONCURRENTLY e",
       "unsupported: REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used when the materialized view 'e' is not "
       "populated"},
      {"REFRESH MATERIALIZED VIEW CONCURRENTLY m",
       "unsupported: cannot refresh materialized view 'm' concurrently — it requires a UNIQUE index"},
  };
  for (const Step& s : refusals) EXPECT_EQ(exec(s.sql), s.outcome) << s.sql;
  // A refused concurrent refresh must not leave a transaction of its own open on the connection.
  EXPECT_FALSE(connection_.in_transaction());

  // One changed, one deleted and one added row, so the difference has each kind of write to make.
  run("UPDATE t SET name = 'B' WHERE id = 2; DELETE FROM t WHERE id = 3; INSERT INTO t VALUES (5, 'e', 5)");
  EXPECT_EQ(exec("REFRESH MATERIALIZED VIEW CONCURRENTLY u"), "ok");
  EXPECT_EQ(exec("REFRESH MATERIALIZED VIEW p"), "ok");
  EXPECT_EQ(rows("SELECT * FROM u ORDER BY id"), rows("SELECT * FROM p ORDER BY id"));
  EXPECT_EQ(rows("SELECT * FROM u ORDER BY id"), "1|a, 2|B, 5|e");

  // Another connection sees the committed result; a cancelled statement
  // changes nothing.
  Connection other = connect(db_);
  auto seen = other.query("SELECT count(*) FROM u");
  ASSERT_TRUE(seen);
  EXPECT_EQ(row_text(seen->rows[0]), "3");
  // With this row t has four rows (1, 2, 5, 6), so a cancelled refresh that wrote anything would
  // show in the final count of 3.
  run("INSERT INTO t VALUES (6, 'f', 6)");
  auto token = std::make_shared<CancelToken>();
  token->trip();
  db_->set_cancel_token(token);
  EXPECT_EQ(exec("REFRESH MATERIALIZED VIEW CONCURRENTLY u"), "storage error: the operation was cancelled");
  // Cleared before the count, which would otherwise be cancelled as well.
  db_->set_cancel_token(nullptr);
  EXPECT_EQ(rows("SELECT count(*) FROM u"), "3");
}

TEST_F(SqlMatview, RefreshRecomputesAndFailuresKeepTheOldRows) {
  run("CREATE MATERIALIZED VIEW m AS SELECT id, name FROM t;"
      "CREATE UNIQUE INDEX m_name ON m (name)");
  // Both forms must pass the same steps, so each round has to put t back as it found it.
  for (const char* form : {"", "CONCURRENTLY "}) {
    SCOPED_TRACE(form);
    const std::string refresh = std::string("REFRESH MATERIALIZED VIEW ") + form + "m";
    // Two rows exchange their names under the UNIQUE index; a row is added.
    run("UPDATE t SET name = CASE id WHEN 1 THEN 'b' WHEN 2 THEN 'a' ELSE name END; INSERT INTO t VALUES (4, 'd', 4)");
    run("BEGIN; " + refresh);
    EXPECT_EQ(rows("SELECT * FROM m ORDER BY id"), "1|b, 2|a, 3|c, 4|d");
    EXPECT_EQ(rows("SELECT id FROM m WHERE name = 'a'"), "2");
    run("ROLLBACK");
    // The ROLLBACK undoes the refresh but not the changes to t, which were made before the BEGIN:
    // t still holds b, a, c, d.
    EXPECT_EQ(rows("SELECT * FROM m ORDER BY id"), "1|a, 2|b, 3|c");

    // A repeated key: the refusal leaves the old rows and a usable
    // transaction.
    run("BEGIN; UPDATE t SET name = 'c' WHERE id = 4");
    // Row 4 now has the name 'c', as row 3 does, so the new rows break m_name. The view must still
    // show the rows from before the refresh.
    EXPECT_EQ(exec(refresh), "unique constraint violated on index 'm_name'");
    EXPECT_EQ(rows("SELECT * FROM m ORDER BY id"), "1|a, 2|b, 3|c");
    // The ROLLBACK takes back the rename of row 4; the rest removes that row and swaps the two
    // names back for the next round.
    run("ROLLBACK; DELETE FROM t WHERE id = 4; UPDATE t SET name = CASE id WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE name END");
  }
  // The filter lets through qty 1 and 2. Raising row 3 from 3 to 2 is not possible without a
  // clash: setting its qty to 2 brings it past the filter and the keys become 1, 2, 2.
  run("CREATE MATERIALIZED VIEW halves AS SELECT qty AS k FROM t WHERE qty < 3;"
      "CREATE UNIQUE INDEX halves_k ON halves (k);"
      "BEGIN");
  for (const char* form : {"", "CONCURRENTLY "}) {
    EXPECT_EQ(exec(std::string("REFRESH MATERIALIZED VIEW ") + form + "halves"), "ok");
    run("UPDATE t SET qty = 2 WHERE id = 3");
    // k is under both the primary key and halves_k; the primary key is the one reported. The loop
    // runs in a single transaction, so it also has to survive each refusal.
    EXPECT_EQ(exec(std::string("REFRESH MATERIALIZED VIEW ") + form + "halves"), "duplicate primary key") << form;
    run("UPDATE t SET qty = 3 WHERE id = 3");
  }
  run("COMMIT");
}

TEST_F(SqlMatview, ACancelledRefreshKeepsTheOldRows) {
  run("CREATE MATERIALIZED VIEW m AS SELECT id, name FROM t; INSERT INTO t VALUES (4, 'd', 4); BEGIN");
  WriteTxn& txn = open_write();
  auto token = std::make_shared<CancelToken>();
  token->trip();
  // The token is set on this transaction, not on the database, and the refresh is called directly
  // with that transaction.
  txn.cancel_token = token;
  const frontend::RefreshMatviewStmt stmt{"m", false};
  auto refreshed = ddl::execute_refresh_materialized_view(txn, connection_.session_for_internal_use().catalog, stmt);
  EXPECT_EQ(outcome(refreshed), "storage error: the operation was cancelled");
  // Removed so that the count, read in the same transaction, can run. It gives 3, not the 4 rows t
  // now has.
  txn.cancel_token = nullptr;
  EXPECT_EQ(rows("SELECT count(*) FROM m"), "3");
  run("ROLLBACK");
}

TEST_F(SqlMatview, TheDifferenceWritesOnlyWhatChanged) {
  // Rows 1 and 2 take the INTEGER branch of the CASE and row 3, with its NULL k, the REAL one. The
  // difference must treat 1 as equal to the stored 1.0, and NULL as equal to NULL, or it would
  // rewrite unchanged rows.
  run("CREATE TABLE s (id INTEGER PRIMARY KEY, k INTEGER);"
      "INSERT INTO s VALUES (1, 0), (2, 0), (3, NULL);"
      "CREATE MATERIALIZED VIEW d AS SELECT id, CASE WHEN k = 0 THEN 1 ELSE 1.0 END AS x, k FROM s;"
      "CREATE UNIQUE INDEX d_id ON d (id);"
      "BEGIN");
  const std::uint64_t before = open_write().change_count();
  EXPECT_EQ(exec("REFRESH MATERIALIZED VIEW CONCURRENTLY d"), "ok");
  // Nothing changed in s, so the refresh must not add a single write to the transaction.
  EXPECT_EQ(open_write().change_count(), before);
  // x is REAL in every row, the INTEGER branch's too.
  run("UPDATE s SET k = 1 WHERE id = 1; REFRESH MATERIALIZED VIEW CONCURRENTLY d");
  EXPECT_EQ(rows("SELECT id, typeof(x), k FROM d ORDER BY id"), "1|real|1, 2|real|0, 3|real|NULL");
  run("COMMIT");
}

// The write phase of a concurrent refresh whose query ran before: it checks
// that the view was not replaced in between.
TEST_F(SqlMatview, ConcurrentWritePhaseChecksTheDefinition) {
  run("CREATE MATERIALIZED VIEW m AS SELECT id, name FROM t; CREATE UNIQUE INDEX m_id ON m (id)");
  Session& session = connection_.session_for_internal_use();
  // The encoded view definition and backing table schema as they stood when the query ran, kept as
  // bytes so they can be compared after the catalog has moved on.
  struct ReadPhase {
    Bytes definition;
    Bytes schema;
  };
  // Dereferences both lookups unchecked, so m must exist when this is called.
  auto read_phase = [&]() {
    const catalog::MatviewDef* def = session.catalog.lookup_matview("m");
    const TableSchema* backing = session.catalog.lookup_table("m");
    return ReadPhase{*catalog::encode_matview_def(*def), *encode_table_schema(*backing)};
  };
  // Plays the write phase alone, with rows given by hand in place of a query result. The catalog
  // is reloaded from the new transaction first, so the call compares the earlier bytes with the
  // current state.
  auto apply = [&](const ReadPhase& seen, std::vector<Row> rows) {
    auto txn = db_->begin_write();
    EXPECT_TRUE(txn);
    EXPECT_TRUE(session.catalog.load(session.engine(), **txn));
    std::uint8_t committed = 0;
    // Takes over the transaction. The view is looked up as "m", while "M" is the spelling that
    // appears in the error; `committed` is set to 1 on success and stays 0 on a refusal.
    auto done = ddl::apply_concurrent_refresh(ddl::MatviewRefreshRequest{
        std::move(*txn), session.catalog, "m", "M", seen.definition, seen.schema, std::move(rows), committed});
    return std::make_pair(outcome(done), committed);
  };
  const ReadPhase first = read_phase();
  // The single row replaces all three: row 1 changes its name to 'z', rows 2 and 3 go.
  EXPECT_EQ(apply(first, {{Value::integer(1), Value::text("z")}}), std::make_pair(std::string("ok"), std::uint8_t{1}));
  EXPECT_EQ(rows("SELECT * FROM m"), "1|z");

  // Dropped and created again: the creation time differs.
  run("DROP MATERIALIZED VIEW m; CREATE MATERIALIZED VIEW m AS SELECT id, name FROM t;"
      "CREATE UNIQUE INDEX m_id ON m (id)");
  // The SQL text is the same as before, yet the bytes from the first view no longer match.
  // Applying the empty row list would have emptied the new view.
  EXPECT_EQ(apply(first, {}), std::make_pair(std::string("invalid value: materialized view definition changed "
                                                         "during concurrent refresh"),
                                             std::uint8_t{0}));
  run("DROP MATERIALIZED VIEW m");
  // With the view gone the refusal is a plain not-found error, and nothing is committed.
  EXPECT_EQ(apply(first, {}), std::make_pair(std::string("table 'M' not found"), std::uint8_t{0}));
}

}  // namespace
}  // namespace orvanta::sql::session::test
