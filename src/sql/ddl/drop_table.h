// DROP TABLE and TRUNCATE.
//
// Layer: sql/ddl. Both resolve their names through the session catalog
// (Catalog::lookup_table: a TEMP alias shadows a permanent table of the same
// name) and address the trees by the resolved schema's stored name, so a
// TEMP table's internal trees are the ones touched. All refusals (unknown
// name, a foreign key of another table) come before the first write. The
// catalog changes only after every tree and row write succeeded; a storage
// error part-way leaves the writes for the statement road to roll back.
//
// Stored state of a table: its tree (its name), one tree per index
// ("__idx_<table>_<index>"), an optional persisted ANN segment tree
// ("__annseg_<table>"), its "_schema" row and its triggers' "_triggers" rows.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::frontend {
struct DropTableStmt;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::ddl {

// The session's name-in-use test over a lower-cased name: TEMP aliases,
// materialized views and tables (and scoped substitute names).
using NameInUse = std::function<bool(std::string_view lowered)>;

// Removes the table with its trees, its triggers and its "_schema" row, then
// takes it out of the catalog. A name that is no table but names rows without
// a definition (drop_rows_without_definition) has those rows dropped. Errors:
// TableNotFound with the name as written
// (unless IF EXISTS), ForeignKeyViolation "cannot drop table '<t>':
// referenced by foreign key in '<child>'" (a self-reference does not count),
// storage errors (a missing index tree included).
// A materialized view's name is refused ("cannot drop materialized view
// '<m>' with DROP TABLE; use DROP MATERIALIZED VIEW"), unless its table has
// no definition: that half of a view is dropped.
Result<void, SqlError> execute_drop_table(WriteTxn& txn, catalog::Catalog& catalog,
                                          const frontend::DropTableStmt& stmt, const NameInUse& in_use);
// The same without that refusal: DROP MATERIALIZED VIEW drops its backing
// table through it.
Result<void, SqlError> drop_named_table(WriteTxn& txn, catalog::Catalog& catalog,
                                        const frontend::DropTableStmt& stmt, const NameInUse& in_use);

// Empties every listed table and its index trees, in statement order, and
// returns the number of table entries removed (index entries not counted).
// Checked first for every name: a materialized view is refused
// (CannotModifyView), TableNotFound (lower-cased name), and every
// table whose foreign key refers to a listed table must be listed too
// ("cannot truncate table '<t>': referenced by foreign key in '<child>'").
// Fires no trigger; schemas and catalog rows stay.
Result<std::uint64_t, SqlError> execute_truncate(WriteTxn& txn, catalog::Catalog& catalog,
                                                 std::span<const std::string> tables,
                                                 const NameInUse& in_use);

// Deletes the "_schema" row of `table` (lower-cased key); TableNotFound with
// the name as passed when "_schema" does not exist.
Result<void, SqlError> delete_schema_row(WriteTxn& txn, std::string_view table);
// Deletes the "_triggers" row of `trigger` (lower-cased key), creating the
// tree first when it is missing.
Result<void, SqlError> delete_trigger_row(WriteTxn& txn, std::string_view trigger);
// "__annseg_<table>", the tree of a table's persisted ANN segment.
std::string ann_segment_tree_name(std::string_view table);
// Drops the tree `lowered` when it holds rows no definition describes (what a
// sync run cut off between a table's rows and its catalog row leaves), so
// that the name can be dropped or created again; whether there was one. A
// materialized view whose table has no definition (what a run cut off
// between the two catalog rows of an older order left) goes with its rows.
// The catalog trees, reserved trees ("__") and any name the catalog defines
// as a table or a whole materialized view are never touched.
Result<bool, SqlError> drop_rows_without_definition(WriteTxn& txn, catalog::Catalog& catalog,
                                                    std::string_view lowered);
// Whether `lowered` names a materialized view whose table is not defined.
bool is_matview_without_table(const catalog::Catalog& catalog, std::string_view lowered);
// Drops a tree that need not exist (a missing one is no error).
Result<void, SqlError> drop_tree_if_present(WriteTxn& txn, std::string_view tree);

}  // namespace orvanta::sql::ddl
