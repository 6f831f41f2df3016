// The analyses every SELECT path runs before it touches rows: the output
// columns of a select list, ORDER BY resolution against them, constant
// expressions, and the row limit of a scan in primary-key order.
//
// Layer: sql/select. Only resolve_order_by_item fails; the other analyses
// answer "none" or "not constant" where a name does not resolve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {
struct Expr;
struct TableColumn;
struct TableSchema;
class ColumnMap;
}  // namespace orvanta::sql

namespace orvanta::sql::frontend {
struct OrderByItem;
struct SelectItem;
struct SelectStmt;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::select {

// One description per output column: an expression item gives its name,
// inferred type and collation (explicit COLLATE, else the declared collation
// of the column it names, else Binary); a star item copies every source
// column. Positions count from 0 in output order.
std::vector<TableColumn> describe_select_output(std::span<const frontend::SelectItem> items,
                                                std::span<const TableColumn> source);

// The static type of a select expression; Null when none is determined.
DataType infer_output_type(const Expr& expr, std::span<const TableColumn> source);

// Number of output columns a select list produces over `source_width` source
// columns (each star item counts every source column).
std::size_t output_width(std::span<const frontend::SelectItem> items, std::size_t source_width);

// The output position an ORDER BY item designates, or none for an item that
// sorts by its own expression. Fails with "ORDER BY position {} out of range"
// (one-based) or the name-resolution error of an output name.
Result<std::optional<std::size_t>, SqlError> resolve_order_by_item(
    const frontend::OrderByItem& item, const ColumnMap& output_columns);

// A bare or qualified column reference resolved in `columns`; none for any
// other expression or a name that does not resolve.
std::optional<std::size_t> resolve_column_expr(const Expr& expr, const ColumnMap& columns);

// Whether the expression can be evaluated once, without a row.
bool expr_is_constant(const Expr& expr);

// Whether rows in ascending primary-key order already stand in the SELECT's
// ORDER BY order, so the pipeline need not sort them: every item is an
// ascending bare reference to the key column of its rank (a leading part of
// the key), under the binary collation, and nothing between the scan and the
// output (grouping, aggregates, windows, DISTINCT) reorders rows. Ties cannot
// occur where the whole key is named; on a leading part the stable sort would
// keep key order among ties, which is what the scan gives.
bool key_order_serves_order_by(const frontend::SelectStmt& select, const TableSchema& table);

// Whether the SELECT orders by its single-column primary key descending and
// nothing else (one bare reference, binary collation, nothing between the
// scan and the output that reorders rows): rows walked backward along the key
// stand in that order.
bool key_descending_serves_order_by(const frontend::SelectStmt& select, const TableSchema& table);

// The rows a backward walk must deliver (LIMIT plus OFFSET) for a statement
// key_descending_serves_order_by accepts; none when the whole table is needed.
std::optional<std::uint64_t> descending_row_limit(const frontend::SelectStmt& select);

// How many leading rows of a scan of `table` in primary-key order answer the
// SELECT (LIMIT plus OFFSET), or none when the whole table is needed.
std::optional<std::uint64_t> scan_row_limit(const frontend::SelectStmt& select,
                                            const TableSchema& table);

}  // namespace orvanta::sql::select
