// CREATE and DROP MATERIALIZED VIEW, and the checks a stored matview query
// must pass at creation and at every refresh.
//
// Layer: sql/ddl. A materialized view is a row of "_matviews" (its query text,
// populated flag and creation time) and an ordinary backing table of the
// same (lower-cased) name holding the query's rows, keyed by the first
// column. CREATE runs the query in the caller's write transaction, derives the
// columns from the result (each typed by its first non-NULL value, TEXT when
// there is none; NOT NULL only for the key), and writes the table, its rows
// and the definition under a savepoint and catalog snapshot of its own, so a
// failure leaves nothing. DROP refuses while views or other materialized
// views name it after FROM, JOIN, INTO, UPDATE or TABLE (the first of each
// keyword only), unless CASCADE drops them first.
#pragma once

#include <string_view>

#include "common/result.h"
#include "sql/ddl/drop_table.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql {
struct Expr;
}
namespace orvanta::sql::frontend {
struct CreateMatviewStmt;
struct DropMatviewStmt;
struct QueryBody;
struct SelectQuery;
}  // namespace orvanta::sql::frontend
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::ddl {

Result<void, SqlError> execute_create_materialized_view(WriteTxn& txn, catalog::Catalog& catalog,
                                                        const frontend::CreateMatviewStmt& stmt,
                                                        const NameInUse& in_use);

Result<void, SqlError> execute_drop_materialized_view(WriteTxn& txn, catalog::Catalog& catalog,
                                                      const frontend::DropMatviewStmt& stmt);

// Every side of a set operation must be a SELECT ("matview body must be a
// SELECT statement") whose select list, WHERE, GROUP BY, HAVING and ORDER BY
// call no non-deterministic function (find_volatile_call). FROM items,
// LIMIT, OFFSET and WITH are not examined.
Result<void, SqlError> check_matview_body(const frontend::QueryBody& body);

// "materialized views must not use temporary tables or views" when `query`,
// bound against the catalog as it is, reads a TEMP table (also through a
// view): the TEMP table ends with its session, and a session's TEMP table
// shadowing a table the view reads must not give the view its rows.
Result<void, SqlError> refuse_temporary_reads(const catalog::Catalog& catalog, const frontend::SelectQuery& query);

// "unsupported: non-deterministic function '<name>' in matview definition"
// for the first volatile call reached through operators, function arguments
// and FILTER, CASE and COALESCE; other forms (CAST, subqueries, window calls)
// are not looked into.
Result<void, SqlError> find_volatile_call(const Expr& expr);

// "schema exceeds 65535 logical columns" from 65536 columns on, "encoded row
// exceeds 32767 physical columns" above 32768 (one key column and 32767
// stored ones).
Result<void, SqlError> check_matview_column_count(std::size_t count);

// Whether `sql` names `name` right after the first "from ", "join ", "into ",
// "update " or "table " (ASCII case ignored).
bool sql_references_name(std::string_view sql, std::string_view name);

}  // namespace orvanta::sql::ddl
