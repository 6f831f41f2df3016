// Statement lowering: transaction control, savepoints, DROP, TRUNCATE,
// views, EXPLAIN, and the statements refused by kind, each with its lowered
// tree or its exact message.
#include <gtest/gtest.h>

#include "statement_test_util.h"

namespace orvanta::sql::frontend {
namespace {

using test::parsed;

// These cases compare the full rendering, in which unset fields appear as None or an empty list,
// as in the DELETE case. Adding a field to a statement's rendering therefore changes the expected
// strings here.
struct StatementCase {
  const char* sql;
  std::string want;  // debug rendering, or the error message
};

// A mismatch does not end the loop, so the remaining cases still run; the printed input tells
// which one failed.
void expect_statement_lowerings(std::initializer_list<StatementCase> cases) {
  for (const StatementCase& c : cases) EXPECT_EQ(parsed(c.sql), c.want) << "input: " << c.sql;
}

using test::kSelect1;
using test::kSelect1Query;

// An isolation level is accepted but leaves no mark, so BEGIN ISOLATION LEVEL SERIALIZABLE equals
// a plain BEGIN. When several access modes are listed the last one wins: READ ONLY, READ WRITE
// gives ReadWrite.
TEST(LowerStatement, TransactionControlAndSavepoints) {
  // Savepoint names are folded to lower case even when quoted, so SAVEPOINT sp1 and ROLLBACK TO
  // SAVEPOINT "SP1" name the same savepoint.
  expect_statement_lowerings({
      {"BEGIN", "Begin { access_mode: Default }"},
      {"BEGIN READ ONLY", "Begin { access_mode: ReadOnly }"},
      {"START TRANSACTION READ WRITE", "Begin { access_mode: ReadWrite }"},
      {"BEGIN ISOLATION LEVEL SERIALIZABLE", "Begin { access_mode: Default }"},
      {"BEGIN READ ONLY, READ WRITE", "Begin { access_mode: ReadWrite }"},
      {"COMMIT", "Commit"},
      {"END", "Commit"},
      {"ROLLBACK", "Rollback"},
      {"ROLLBACK TO SAVEPOINT \"SP1\"", "RollbackTo(\"sp1\")"},
      {"ROLLBACK TO Sp2", "RollbackTo(\"sp2\")"},
      {"SAVEPOINT Sp_1", "Savepoint(\"sp_1\")"},
      {"RELEASE SAVEPOINT \"X\"", "ReleaseSavepoint(\"x\")"},
      {"COMMIT AND CHAIN", "unsupported: COMMIT AND CHAIN"},
      {"ROLLBACK AND CHAIN", "unsupported: ROLLBACK AND CHAIN"},
  });
}

// Object names keep the case written, S.T and B included, unlike savepoint names. Each DROP takes
// one object, while TRUNCATE takes a list.
TEST(LowerStatement, DropAndTruncate) {
  // CASCADE is handled per statement: DROP TABLE accepts it without recording it, DROP
  // MATERIALIZED VIEW stores it in a field, and TRUNCATE refuses it. RESTRICT on TRUNCATE is
  // accepted and leaves no mark.
  expect_statement_lowerings({
      {"DROP TABLE IF EXISTS S.T", "DropTable(DropTableStmt { name: \"S.T\", if_exists: true })"},
      {"DROP TABLE t CASCADE", "DropTable(DropTableStmt { name: \"t\", if_exists: false })"},
      {"DROP VIEW v", "DropView(DropViewStmt { name: \"v\", if_exists: false })"},
      {"DROP MATERIALIZED VIEW IF EXISTS m CASCADE",
       "DropMaterializedView(DropMatviewStmt { name: \"m\", if_exists: true, cascade: true })"},
      {"DROP INDEX i", "DropIndex(DropIndexStmt { index_name: \"i\", if_exists: false })"},
      {"DROP TRIGGER IF EXISTS tr ON T", "DropTrigger(DropTriggerStmt { name: \"tr\", table: Some(\"T\"), if_exists: true })"},
      {"DROP TABLE a, b", "unsupported: multi-table DROP"},
      {"DROP VIEW a, b", "unsupported: multi-view DROP"},
      {"DROP MATERIALIZED VIEW a, b", "unsupported: multi-matview DROP"},
      {"DROP INDEX a, b", "unsupported: multi-index DROP"},
      {"DROP SCHEMA s", "unsupported: statement type: DROP SCHEMA s"},
      {"TRUNCATE t RESTRICT", "Truncate(TruncateStmt { tables: [\"t\"] })"},
      {"TRUNCATE TABLE a, B", "Truncate(TruncateStmt { tables: [\"a\", \"B\"] })"},
      {"TRUNCATE t CASCADE", "unsupported: TRUNCATE CASCADE"},
  });
}

// A plain view keeps its body as SQL text alone, while a materialized view keeps the text and the
// lowered query. The body of a plain view is lowered all the same, so a FETCH inside it fails the
// CREATE VIEW at once.
TEST(LowerStatement, ViewsStoreTheRenderedBody) {
  // Column aliases are folded, so (A, B) is stored as a and b, while the quoted view name V keeps
  // its case.
  expect_statement_lowerings({
      {"CREATE VIEW v (A, B) AS SELECT 1, 2",
       "CreateView(CreateViewStmt { name: \"v\", sql: \"SELECT 1, 2\", column_aliases: [\"a\", \"b\"], "
       "or_replace: false, if_not_exists: false })"},
      {"CREATE OR REPLACE VIEW \"V\" AS SELECT a FROM t WHERE t.b = 1",
       "CreateView(CreateViewStmt { name: \"V\", sql: \"SELECT a FROM t WHERE t.b = 1\", column_aliases: [], "
       "or_replace: true, if_not_exists: false })"},
      {"CREATE MATERIALIZED VIEW IF NOT EXISTS m AS SELECT 1",
       "CreateMaterializedView(CreateMatviewStmt { name: \"m\", select_sql: \"SELECT 1\", select_parsed: " +
           kSelect1Query + ", with_data: true, if_not_exists: true })"},
      // A temporary view is refused rather than created permanent and shared.
      {"CREATE TEMPORARY VIEW v AS SELECT 1", "unsupported: TEMPORARY VIEW"},
      {"CREATE TEMP MATERIALIZED VIEW m AS SELECT 1", "unsupported: TEMPORARY MATERIALIZED VIEW"},
      // The body is checked strictly when the view is created.
      {"CREATE VIEW v AS SELECT x.a FROM t", "column 'x.a' not found"},
      {"CREATE VIEW v AS SELECT 1 FETCH FIRST 1 ROWS ONLY", "unsupported: FETCH"},
  });
}

// ANALYZE without a value means true, and a value must be an unquoted boolean word, 0 or 1. A bad
// value or a repeated ANALYZE is a parse error, whereas an option that is not handled, such as
// COSTS, is reported as unsupported.
TEST(LowerStatement, Explain) {
  // DESCRIBE gives the same tree as EXPLAIN. In a nested EXPLAIN each level keeps its own flag:
  // the outer ANALYZE leaves the inner analyze false. The inner statement goes through the same
  // lowering, so its refusal comes back unchanged.
  expect_statement_lowerings({
      {"EXPLAIN SELECT 1", "Explain { inner: " + kSelect1 + ", analyze: false }"},
      {"EXPLAIN ANALYZE SELECT 1", "Explain { inner: " + kSelect1 + ", analyze: true }"},
      {"DESCRIBE SELECT 1", "Explain { inner: " + kSelect1 + ", analyze: false }"},
      {"EXPLAIN ANALYZE EXPLAIN SELECT 1",
       "Explain { inner: Explain { inner: " + kSelect1 + ", analyze: false }, analyze: true }"},
      {"EXPLAIN (ANALYZE) SELECT 1", "Explain { inner: " + kSelect1 + ", analyze: true }"},
      {"EXPLAIN (analyze off) SELECT 1", "Explain { inner: " + kSelect1 + ", analyze: false }"},
      {"EXPLAIN (ANALYZE on) SELECT 1", "Explain { inner: " + kSelect1 + ", analyze: true }"},
      {"EXPLAIN (ANALYZE FALSE) SELECT 1", "Explain { inner: " + kSelect1 + ", analyze: false }"},
      {"EXPLAIN (ANALYZE 1) SELECT 1", "Explain { inner: " + kSelect1 + ", analyze: true }"},
      {"EXPLAIN (ANALYZE 0) SELECT 1", "Explain { inner: " + kSelect1 + ", analyze: false }"},
      {"EXPLAIN (ANALYZE YES) SELECT 1", "Explain { inner: " + kSelect1 + ", analyze: true }"},
      {"EXPLAIN (ANALYZE, ANALYZE) SELECT 1", "parse error: EXPLAIN option ANALYZE was specified more than once"},
      {"EXPLAIN (ANALYZE maybe) SELECT 1", "parse error: EXPLAIN option ANALYZE expects a boolean, got maybe"},
      {"EXPLAIN (ANALYZE 'on') SELECT 1", "parse error: EXPLAIN option ANALYZE expects a boolean, got 'on'"},
      {"EXPLAIN (ANALYZE 2) SELECT 1", "parse error: EXPLAIN option ANALYZE expects a boolean, got 2"},
      {"EXPLAIN (COSTS) SELECT 1", "unsupported: EXPLAIN option COSTS"},
      {"EXPLAIN VERBOSE SELECT 1", "unsupported: EXPLAIN VERBOSE"},
      {"EXPLAIN FORMAT JSON SELECT 1", "unsupported: EXPLAIN FORMAT JSON"},
      {"EXPLAIN SELECT 1 FETCH FIRST 1 ROWS ONLY", "unsupported: FETCH"},
  });
}

// A refusal by kind repeats the statement text after the prefix, so these strings also depend on
// how the parser renders a statement.
TEST(LowerStatement, SetAndOtherKinds) {
  // SET timezone is recognized by its name and then fails on its two values with a parse error,
  // while SET search_path falls through to the refusal by kind. An INSERT without a column list
  // gives empty columns, and a missing RETURNING is None. The zone name keeps its letter case.
  expect_statement_lowerings({
      {"SET timezone = 'UTC', 'x'", "parse error: SET TIMEZONE expects exactly one value"},
      {"SET search_path = x", "unsupported: statement type: SET search_path = x"},
      {"SHOW x", "unsupported: statement type: SHOW x"},
      {"CREATE SCHEMA s", "unsupported: statement type: CREATE SCHEMA s"},
      {"GRANT SELECT ON t TO u", "unsupported: statement type: GRANT SELECT ON t TO u"},
      {"INSERT INTO t VALUES (1)",
       "Insert(InsertStmt { table: \"t\", columns: [], source: Values([[Literal(Integer(1))]]), on_conflict: None, "
       "returning: None })"},
      {"DELETE FROM t", "Delete(DeleteStmt { table: \"t\", where_clause: None, returning: None })"},
      {"SET TIME ZONE 'Europe/Paris'", "SetTimezone { zone: Named(\"Europe/Paris\"), local: false }"},
  });
}

}  // namespace
}  // namespace orvanta::sql::frontend
