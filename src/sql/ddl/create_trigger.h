// CREATE TRIGGER and DROP TRIGGER.
//
// Layer: sql/ddl. A trigger is stored as a row of "_triggers" under its
// lower-cased name and listed in the session catalog under the table's
// stored name (a TEMP table's internal name; a view's lower-cased name).
// Trigger names are unique over all tables. Every check runs before the row
// is written, so a refused statement changes nothing.
#pragma once

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::frontend {
struct CreateTriggerStmt;
struct DropTriggerStmt;
}  // namespace orvanta::sql::frontend
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::ddl {

// Refusals (SqlError::Unsupported unless noted): INSTEAD OF on a table, a
// subquery in WHEN, a body statement other than INSERT/UPDATE/DELETE/SELECT,
// a name already taken (nothing with IF NOT EXISTS), a missing target
// (TableNotFound with the name as written); WHEN parse errors.
Result<void, SqlError> execute_create_trigger(WriteTxn& txn, catalog::Catalog& catalog,
                                              const frontend::CreateTriggerStmt& stmt);

// Drops the trigger of that name wherever it is (an ON table is not read);
// "trigger '<name>' not found" unless IF EXISTS.
Result<void, SqlError> execute_drop_trigger(WriteTxn& txn, catalog::Catalog& catalog,
                                            const frontend::DropTriggerStmt& stmt);

}  // namespace orvanta::sql::ddl
