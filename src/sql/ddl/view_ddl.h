// CREATE VIEW and DROP VIEW.
//
// Layer: sql/ddl. A view is its stored SELECT text and optional output column
// names, one row of "_views" under the lower-cased name. Creating one checks
// only that the name is free and that the text is one SELECT (the lowering
// already did); its tables and columns are looked at when a query reads it.
// Rows are written first and the catalog changed last, so a failure leaves
// the catalog as it was and the statement road rolls the row back.
#pragma once

#include <string_view>

#include "common/result.h"
#include "sql/ddl/drop_table.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::frontend {
struct CreateViewStmt;
struct DropViewStmt;
}  // namespace orvanta::sql::frontend
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::ddl {

// TableAlreadyExists (the name as written) when a table, TEMP table or
// materialized view holds the name; ViewAlreadyExists (the stored name) for an
// existing view without OR REPLACE (IF NOT EXISTS: nothing happens).
Result<void, SqlError> execute_create_view(WriteTxn& txn, catalog::Catalog& catalog,
                                           const frontend::CreateViewStmt& stmt, const NameInUse& in_use);

// ViewNotFound with the name as written unless IF EXISTS. Views that read the
// dropped one are kept; they fail when next read.
Result<void, SqlError> execute_drop_view(WriteTxn& txn, catalog::Catalog& catalog,
                                         const frontend::DropViewStmt& stmt);

// Deletes the "_views" row of `name` (lower-cased key); ViewNotFound with the
// name as passed when there is no "_views" tree.
Result<void, SqlError> delete_view_row(WriteTxn& txn, std::string_view name);

}  // namespace orvanta::sql::ddl
