/*
 * Turns stored table definitions into schemas ready for use, and writes schemas back as rows.
 * Decoding has two stages: the byte decoder rebuilds the schema with its expressions as text, then
 * two passes parse each text and put the tree beside it. The caller gets either a schema with its
 * stored expressions parsed or the first error. Writing encodes the schema and inserts it under
 * its lower-cased name.
 */
#include "sql/catalog/schema_rows.h"

#include <fmt/core.h>

#include "common/identifier.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/stored_expr.h"
#include "sql/rows/schema_encoding.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {

namespace {

// Parses one stored text; the parser's own message is dropped in favour of the
// text, which is what a user can find in the definition.
Result<ExprPtr, SqlError> reparse(const std::string& sql, const char* what) {
  auto parsed = parse_stored_expr(sql);
  if (!parsed) return std::unexpected(invalid_value(fmt::format("cannot parse {}: {}", what, sql)));
  return std::move(*parsed);
}

Result<void, SqlError> reparse_columns(TableSchema& schema) {
  for (TableColumn& c : schema.columns) {
    // The order decides which error is reported: DEFAULT, CHECK, then GENERATED within a column,
    // and columns before table-level checks.
    if (c.default_sql) c.default_expr = ORV_TRY(reparse(*c.default_sql, "DEFAULT expression"));
    if (c.check_sql) c.check_expr = ORV_TRY(reparse(*c.check_sql, "CHECK expression"));
    if (c.generated_sql) c.generated_expr = ORV_TRY(reparse(*c.generated_sql, "GENERATED expression"));
  }
  for (TableCheckConstraint& check : schema.check_constraints) {
    check.expr = ORV_TRY(reparse(check.sql, "CHECK expression"));
  }
  return {};
}

Result<void, SqlError> reparse_indexes(TableSchema& schema) {
  for (IndexSchema& ix : schema.indexes) {
    for (IndexKey& key : ix.columns) {
      // A key part of another kind gives null here and has no text to parse.
      auto* part = std::get_if<IndexKey::Expression>(&key.part);
      if (part != nullptr) part->expr = ORV_TRY(reparse(part->sql, "index expression"));
    }
    if (ix.predicate_sql) ix.predicate_expr = ORV_TRY(reparse(*ix.predicate_sql, "partial-index predicate"));
  }
  return {};
}

}  // namespace

Result<TableSchema, SqlError> decode_table_schema(std::span<const std::uint8_t> bytes) {
  TableSchema schema = ORV_TRY(decode_table_schema_bytes(bytes));
  ORV_CHECK(reparse_columns(schema));
  ORV_CHECK(reparse_indexes(schema));
  return schema;
}

Result<void, SqlError> write_schema_row(WriteTxn& txn, const TableSchema& schema) {
  const Bytes row = ORV_TRY(encode_table_schema(schema));
  // `key` owns the bytes that `k` and the inserted key span point into, so it must live until the
  // insert returns. A table named "Orders" is stored under "orders".
  const LoweredName key = ascii_lowercase(schema.name);
  const std::string_view k = key.view();
  auto inserted = txn.table_insert(
      kSchemaTree, std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()), row);
  if (!inserted) return std::unexpected(SqlError(std::move(inserted).error()));
  return {};
}

}  // namespace orvanta::sql::catalog
