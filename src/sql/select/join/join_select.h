// execute_join_scan: a SELECT whose FROM clause joins items, in the read
// snapshot or in the write transaction (which sees its own changes).
//
// Layer: sql/select. Every FROM item is resolved before any row is read: a
// name bound in the CteMap (WITH items, materialised derived tables), a base
// table, a view (its query materialised, view_relation.h), a system
// relation; an unknown
// name "table '{}' not found" with the name as written. The items are joined
// left to right with hash_join, each result the next join's left input; the
// joined rows then go through run_select_pipeline with the joined scope, whose
// columns are named "reference.column" (the reference name is the alias, else
// the table name, lower-cased). Base tables are read once each, in key order,
// decoding only the columns the statement names (every column when the
// statement holds a subquery); the others stay NULL, so the rows keep the
// scope's full width. Join conditions with subqueries are prepared before the
// join (correlated_select.h); a statement whose other subqueries read the
// joined rows is finished by apply_correlated. The first table's single-column primary
// key lets the first join merge in key order. A grouped statement over one
// integer-keyed INNER JOIN of two base tables is folded as the first table
// streams instead (join_fold.h), one over two items whose second is a base
// table many times the first streams the second (join_second_stream.h), and
// grouped, top-k and DISTINCT statements over any joins stream the first item
// (join_stream.h), all with the same answers and errors.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/plan/access_path.h"
#include "sql/plan/entry_source.h"
#include "sql/select/named_relation.h"
#include "sql/select/query_result.h"
#include "sql/select/select_executor.h"
#include "sql/rows/column_map.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql::frontend {
struct SelectStmt;
}
namespace orvanta::sql::plan {
class RowFilter;
}

namespace orvanta::sql::select {

// Every row of a base table in primary-key order, full width, with only the
// `needed` positions (ascending) decoded and NULL elsewhere; each row has room
// for `row_capacity` values (at least its width).
Result<std::vector<Row>, SqlError> collect_table_rows_planned(plan::EntrySource& source, const TableSchema& table,
                                                              std::span<const std::size_t> needed,
                                                              const CancelFlag* cancel, std::size_t row_capacity);

// The rows of a base table that `path` reaches, in its order, shaped as
// collect_table_rows_planned shapes them. `prepared`, for many calls over
// one table: table_row_decoder's decoder for the same `needed` and `cancel`.
Result<std::vector<Row>, SqlError> collect_table_rows_along(plan::EntrySource& source, const TableSchema& table,
                                                            const plan::AccessPath& path,
                                                            std::span<const std::size_t> needed,
                                                            const CancelFlag* cancel, std::size_t row_capacity,
                                                            const plan::RowFilter* prepared = nullptr);

// The decoder of `needed` (no filter) that collect_table_rows_along would
// prepare on each call.
Result<plan::RowFilter, SqlError> table_row_decoder(const TableSchema& table, std::span<const std::size_t> needed,
                                                    const CancelFlag* cancel);

// The joined-scope positions `select` names anywhere (select list, ON, WHERE,
// GROUP BY, HAVING, ORDER BY, window specifications); none when a wildcard
// needs every column. A name that does not resolve is skipped: its evaluation
// reports it against the same scope, whatever is decoded.
std::optional<std::vector<bool>> join_needed_columns(const frontend::SelectStmt& select, const ColumnMap& scope);

// One named FROM item read whole: its reference name (alias, else name,
// lower-cased), its columns and every row.
struct FromItemRows {
  std::string reference;
  TableSchema schema;
  std::vector<Row> rows;
};
Result<FromItemRows, SqlError> read_from_item(const SelectEnv& env, std::string_view written,
                                              const std::optional<std::string>& alias, const CteMap& ctes);

// `select` has joins and no derived table (those are bound in `ctes` first).
Result<QueryResult, SqlError> execute_join_scan(const SelectEnv& env, const frontend::SelectStmt& select,
                                                  const CteMap& ctes);

}  // namespace orvanta::sql::select
