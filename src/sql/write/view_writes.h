// INSERT, UPDATE and DELETE of a view, carried out by the view's INSTEAD OF
// row triggers.
//
// Layer: sql/write. A view without an enabled INSTEAD OF row trigger for the
// statement's event is refused with CannotModifyView (the name as written).
// The view's columns are its output columns as a read of the view gives them
// (its declared names first); OLD and NEW rows follow them. INSERT fires once
// per source row with NEW holding the values at the listed columns and NULL
// elsewhere; UPDATE and DELETE read the view's rows that meet the WHERE and
// fire once per row, UPDATE with NEW made of OLD and the SET values computed
// over OLD. Every row handled counts as affected, whether or not a trigger's
// WHEN let its body run. RETURNING and ON CONFLICT are not used on this road.
#pragma once

#include <span>
#include <string_view>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"
#include "sql/write/write_result.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::frontend {
struct InsertStmt;
struct UpdateStmt;
struct DeleteStmt;
}  // namespace orvanta::sql::frontend
namespace orvanta::sql::catalog {
class Catalog;
struct ViewDef;
}  // namespace orvanta::sql::catalog

namespace orvanta::sql::write {

class InsertQueryRunner;

// `name` is the target as the statement wrote it; `params` the statement's
// $1..$n (empty: those installed on the thread); `queries` runs a query
// source with the enclosing statement's WITH items, or is null.
Result<WriteResult, SqlError> insert_into_view(WriteTxn& txn, catalog::Catalog& catalog,
                                               const frontend::InsertStmt& stmt, const catalog::ViewDef& view,
                                               std::span<const Value> params, InsertQueryRunner* queries);

Result<WriteResult, SqlError> update_view(WriteTxn& txn, catalog::Catalog& catalog, const frontend::UpdateStmt& stmt,
                                          const catalog::ViewDef& view);

Result<WriteResult, SqlError> delete_from_view(WriteTxn& txn, catalog::Catalog& catalog,
                                               const frontend::DeleteStmt& stmt, const catalog::ViewDef& view);

// The refusal of an INSERT, UPDATE or DELETE whose target is a materialized
// view, `name` as the statement wrote it.
SqlError matview_is_read_only(std::string_view name);

}  // namespace orvanta::sql::write
