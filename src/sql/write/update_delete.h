// The UPDATE and DELETE executors: run one lowered statement inside the
// statement's write transaction.
//
// Layer: sql/write. Both collect every target row first, keep those whose
// row makes the WHERE true (NULL, FALSE and INTEGER 0 reject; any value of
// another type selects), and only then change rows, all through one table
// mutation (row_mutation.h); the NO ACTION foreign-key checks run once at the
// end. An UPDATE is first offered to the single-pass path (update_fast_path.h);
// a DELETE without WHERE empties the table's trees directly when nothing
// depends on its rows one by one.
//
// Result: the number of rows changed, or the RETURNING rows. On an error what
// was written stays in the transaction; the caller rolls the statement back.
//
// A table with an enabled BEFORE or AFTER trigger for the event always takes
// the row-by-row road, where row_mutation.h fires its triggers.
//
// Subqueries in WHERE and SET are served by dml_subqueries.h; those in
// RETURNING are refused before anything is written.
#pragma once

#include "common/result.h"
#include "sql/rows/table_schema.h"
#include "sql/select/named_relation.h"
#include "sql/value/sql_error.h"
#include "sql/write/write_result.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::frontend {
struct UpdateStmt;
struct DeleteStmt;
}  // namespace orvanta::sql::frontend
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::write {

// `ctes`: the WITH relations the statement's subqueries see when it is the
// body of a WITH item; none for a statement of its own.
Result<WriteResult, SqlError> execute_update(WriteTxn& txn, catalog::Catalog& catalog,
                                             const frontend::UpdateStmt& stmt, const select::CteMap* ctes = nullptr);

Result<WriteResult, SqlError> execute_delete(WriteTxn& txn, catalog::Catalog& catalog,
                                             const frontend::DeleteStmt& stmt, const select::CteMap* ctes = nullptr);

}  // namespace orvanta::sql::write
