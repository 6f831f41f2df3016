// ALTER TABLE: ADD / DROP / RENAME COLUMN, RENAME TO and ENABLE / DISABLE
// TRIGGER, inside the caller's write transaction.
//
// Layer: sql/ddl. No form rewrites the table's stored rows (schema_edits.h
// keeps every physical slot where it was). Stored expression texts that name
// a renamed column are rewritten by identifier and parsed again; a renamed
// table takes its index trees, its triggers, its children's foreign keys and
// the pending deferred checks with it. Like the other DDL executors it does
// not undo its own partial writes: the statement road rolls back.
//
// Errors beyond those of the steps: "cannot alter internal table",
// "cannot alter materialized view '<m>'", TableNotFound (lower-cased name).
#pragma once

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::frontend {
struct AlterTableStmt;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::ddl {

Result<void, SqlError> execute_alter_table(WriteTxn& txn, catalog::Catalog& catalog,
                                           const frontend::AlterTableStmt& stmt);

}  // namespace orvanta::sql::ddl
