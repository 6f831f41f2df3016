// INSERT row assembly: which table column each source value goes to, the
// per-statement lists of DEFAULT and generated columns, the per-row steps
// that fill and check a full row, and its split into primary key and stored
// row value.
//
// Layer: sql/write. A full row holds one value per table column in column
// order; values are converted to their column's type (the table's strict flag
// decides between lossless and ordinary casts) as they are stored.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"
#include "sql/write/virtual_columns.h"

namespace orvanta::sql {
struct Expr;
}

namespace orvanta::sql::write {

struct StatementContext;

// Decided once per statement, before the first row.
struct InsertPlan {
  std::vector<std::size_t> default_columns;     // DEFAULT-filled, column order
  std::vector<GeneratedEntry> generated;        // computed before the write, column order
  VirtualColumnNeeds virtuals;
  bool evaluate_checks = false;
  bool single_integer_key = false;
};

// The first column named `name` (ASCII case-insensitive), or null.
const TableColumn* find_column(const TableSchema& schema, std::string_view name);

// Target positions (into `positions`, cleared first) from the column list (empty: every column in order). An
// unknown name fails with ColumnNotFound (as written); a generated target with
// CannotInsertIntoGeneratedColumn. A name listed twice targets its column twice.
Result<void, SqlError> map_target_columns(const TableSchema& schema,
                                          std::span<const std::string> columns,
                                          std::vector<std::uint64_t>& positions);

// Columns with a DEFAULT that no target position fills, in column order.
std::vector<std::size_t> collect_default_columns(const TableSchema& schema,
                                                 std::span<const std::uint64_t> positions);

// Whether the primary key is one INTEGER column.
bool has_single_integer_key(const TableSchema& schema);

// The value of a VALUES expression: a literal copied, $n taken from `params`
// (n of 0 or past the end: Parse "unbound parameter $n"), anything else
// evaluated without a row.
Result<Value, SqlError> eval_source_value(const Expr& expr, std::span<const Value> params);

// Converts `v` to the type of column `position` and stores it in `row`. NULL
// stays NULL.
Result<void, SqlError> store_converted(const TableSchema& schema, std::size_t position, Value v,
                                       std::vector<Value>& row);

// After the source values: DEFAULTs (no row in scope), then the generated
// columns over the row in column order (later ones see earlier results).
Result<void, SqlError> fill_defaults_and_generated(const TableSchema& schema, const InsertPlan& plan,
                                                   std::span<const Value> params,
                                                   std::vector<Value>& row);

// NOT NULL in column order ("NOT NULL constraint failed: <column>").
Result<void, SqlError> check_not_null(const TableSchema& schema, std::span<const Value> row);

// Column CHECKs in column order, then table CHECKs in declaration order. A
// check fails only on BOOLEAN false or INTEGER 0 ("CHECK constraint failed: "
// + the check's name, else the column's name for a column CHECK or the SQL
// text for a table CHECK).
Result<void, SqlError> check_constraints(const TableSchema& schema, std::span<const Value> row,
                                         std::span<const Value> params);

// Moves the key values out of ctx.row into ctx.keys and encodes them into
// ctx.key_buffer; moves the stored non-key values into ctx.slots (VIRTUAL
// columns and dropped slots NULL) and encodes ctx.row_buffer.
Result<void, SqlError> split_and_encode(const TableSchema& schema, const InsertPlan& plan,
                                        StatementContext& ctx);

// Puts the key and stored values back into ctx.row after the write.
void restore_full_row(const TableSchema& schema, StatementContext& ctx);

// Computes the VIRTUAL columns needed only after the write into the row.
Result<void, SqlError> compute_after_write_columns(const TableSchema& schema, const InsertPlan& plan,
                                                   std::span<const Value> params,
                                                   std::vector<Value>& row);

}  // namespace orvanta::sql::write
