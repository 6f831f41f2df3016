// Table definitions in the catalog tree "_schema": one row per table, keyed by
// the table name with ASCII letters lower-cased; the value is the stored
// schema (sql/rows/schema_encoding.h).
//
// Layer: sql/catalog.
#pragma once

#include <span>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"

namespace orvanta {
class WriteTxn;
}

namespace orvanta::sql::catalog {

// A stored row back into a schema with every stored expression parsed again.
// A text that does not parse fails with "cannot parse DEFAULT expression: {}"
// (CHECK, GENERATED, partial-index predicate, index expression alike), {}
// being the stored text.
Result<TableSchema, SqlError> decode_table_schema(std::span<const std::uint8_t> bytes);

// Stores the schema's row, replacing an earlier one; the tree must exist.
Result<void, SqlError> write_schema_row(WriteTxn& txn, const TableSchema& schema);

}  // namespace orvanta::sql::catalog
