// The rows of a materialized view's backing table: loading them into an
// empty table, bringing a filled table up to date by difference, and the
// foreign-key checks of other tables' rows that point at a rewritten table.
//
// Layer: sql/ddl. A backing table is keyed by the first column of the view's
// query; the other columns form the stored row. Secondary indexes are kept in
// step with every write. Nothing here undoes its own partial writes: a failure
// leaves the table half written for the caller's savepoint to roll back.
// Cancellation (the write transaction's token) is tested once per row.
#pragma once

#include <span>
#include <vector>

#include "common/result.h"
#include "sql/rows/table_schema.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::ddl {

// The key of a result row, its first value. "materialized view row width
// changed" when the row is not `width` wide, "matview row has no columns",
// and NotNullViolation for a NULL first value.
Result<const Value*, SqlError> matview_row_key(std::size_t width, const Row& row);

// Whether a column of type `to` takes a value of type `from` widened, as a
// query that mixes the two gives `to`: INTEGER into REAL, DATE into
// TIMESTAMP.
bool widens_to(TypeTag from, TypeTag to);

// Brings each row's values to the declared types of the backing table
// `schema` of a materialized view: NULL and a value of its column's type
// stay, a value that widens to it is widened, and any other value is refused
// naming the column, before anything is written.
Result<void, SqlError> conform_matview_rows(const TableSchema& schema, std::vector<Row>& rows);

// Inserts every row into the (empty) backing table in order; a repeated key
// fails with DuplicateKey ("duplicate primary key").
Result<void, SqlError> load_matview_rows(WriteTxn& txn, const TableSchema& schema, std::span<const Row> rows);

// Makes the backing table's entries equal to `rows`, writing only the rows
// that differ: vanished keys are deleted, rows whose values are not identical
// (same type and value, REAL by its bits) are rewritten, new keys inserted.
// Every stale index entry is removed before any new one is added, so rows may
// exchange values of a uniquely indexed column. Equal contents write nothing.
// When a stored row changed or vanished, referencing tables are checked.
Result<void, SqlError> diff_matview_contents(WriteTxn& txn, catalog::Catalog& catalog, const TableSchema& schema,
                                             std::span<const Row> rows);

// Before the first write of a rewrite: the cancel test, the table noted as
// written, its persisted ANN segment dropped when it has an ANN index.
Result<void, SqlError> note_matview_rewrite(WriteTxn& txn, catalog::Catalog& catalog, const TableSchema& schema);

// Checks every row of every table whose foreign keys reference `changed`
// against those keys (each child table once); TableNotFound for a child the
// catalog lacks.
Result<void, SqlError> revalidate_child_foreign_keys(WriteTxn& txn, const catalog::Catalog& catalog,
                                                     const TableSchema& changed);

// Reads every row of `table`, 256 at a time in key order, and checks it
// against each of `fks` (foreign keys of `table`); the first failure ends it.
Result<void, SqlError> check_child_rows(WriteTxn& txn, const catalog::Catalog& catalog, const TableSchema& table,
                                        std::span<const ForeignKeyDef* const> fks);

}  // namespace orvanta::sql::ddl
