// Definitions an older database may hold that new CREATE TABLE statements
// refuse, written straight into the catalog tree: a generated column calling
// a volatile function (the catalog needs legacy recovery), and a CHECK with a
// subquery (literal INSERTs then run as written, never parameterised).
#include <gtest/gtest.h>

#include "core/database_core.h"
#include "sql/catalog/schema_rows.h"
#include "sql/ddl/create_table.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "session_test_support.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session::test {
namespace {

TableColumn int_column(const char* name, std::uint16_t position) {
  TableColumn c;
  c.name = name;
  c.data_type = TypeTag::Integer;
  c.position = position;
  c.nullable = position != 0;
  return c;
}

// Stores `schema` as a table of the database: its tree and its "_schema" row.
void store_table(DatabaseCore& db, const TableSchema& schema) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(ddl::ensure_catalog_table(**txn));
  ASSERT_TRUE((*txn)->create_table(schema.name));
  ASSERT_TRUE(catalog::write_schema_row(**txn, schema));
  ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
}

TEST(StoredDefinitions, LegacyRecoveryAdmitsOnlyItsStatements) {
  auto db = memory_db();
  TableColumn g = int_column("g", 1);
  g.data_type = TypeTag::Timestamp;
  g.generated_expr = expr_of("now()");
  g.generated_sql = "now()";
  g.generated_kind = GeneratedKind::Stored;
  auto schema = TableSchema::create("t", {int_column("a", 0), g}, {0}, {}, {}, {}, {});
  ASSERT_TRUE(schema);
  store_table(*db, *schema);

  Connection connection = connect(db);
  const std::string legacy =
      "unsupported: legacy catalog recovery required: generated column \"t.g\" calls volatile function NOW(); "
      "only DROP INDEX, DROP TABLE, or ALTER TABLE DROP COLUMN is allowed until every volatile persisted "
      "expression is removed";
  struct Case {
    const char* sql;
    std::string outcome;
  };
  const Case cases[] = {
      {"BEGIN", legacy},
      {"INSERT INTO t (a) VALUES (1)", legacy},
      {"CREATE TABLE u (a INT PRIMARY KEY)", legacy},
      {"SET TIME ZONE 'Europe/Paris'", legacy},  // a change of zone
      {"SET TIME ZONE 'UTC'", "ok"},              // the zone in force
      {"COMMIT", "no active transaction"},
      {"ROLLBACK", "no active transaction"},
      {"DROP TABLE t", "ok"},  // admitted, and it removes the volatile definition
      {"BEGIN", "ok"},
      {"ROLLBACK", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(connection.execute(c.sql)), c.outcome) << c.sql;
}

TEST(StoredDefinitions, ACheckWithASubqueryKeepsLiteralInsertsAsWritten) {
  auto db = memory_db();
  TableColumn b = int_column("b", 1);
  b.check_expr = expr_of("(SELECT 1) = 1");
  b.check_sql = "(SELECT 1) = 1";
  auto guarded = TableSchema::create("guarded", {int_column("a", 0), b}, {0}, {}, {}, {}, {});
  ASSERT_TRUE(guarded);
  store_table(*db, *guarded);

  Connection connection = connect(db);
  ASSERT_TRUE(connection.execute("CREATE TABLE t (a INT PRIMARY KEY, b TEXT)"));
  const std::uint64_t before = connection.parse_count();
  ASSERT_EQ(outcome(connection.execute("INSERT INTO t VALUES (1, 'a')")), "ok");
  ASSERT_EQ(outcome(connection.execute("INSERT INTO t VALUES (2, 'b')")), "ok");
  // The parameterised text once, then each caller's text.
  EXPECT_EQ(connection.parse_count() - before, 3u);
  EXPECT_EQ(stored_rows(*db, connection, "t"), (std::vector<RowText>{"1|a", "2|b"}));
}

}  // namespace
}  // namespace orvanta::sql::session::test
