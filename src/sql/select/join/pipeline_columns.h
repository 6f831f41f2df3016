// The columns of a joined row that a statement names, for the rows a join
// road keeps for the pipeline (sort, projection, grouping): kept narrow,
// they cost a fraction of the joined row's width to allocate, move and drop.
//
// Layer: sql/select. Narrowing never changes an answer: it is offered only
// when every column reference of the statement resolves over the narrowed
// columns exactly as over the whole scope (the same column, or the same
// error), and the statement holds no `*` item and no subquery (whose
// bindings count positions of the whole scope).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "sql/frontend/query.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

struct PipelineColumns {
  std::vector<TableColumn> columns;    // the named columns, in scope order
  std::vector<std::size_t> positions;  // each one's position in the joined row
};

// The narrowed columns of `select` over `scope`; none when narrowing is not
// offered or would keep every column.
std::optional<PipelineColumns> narrowed_pipeline_columns(const frontend::SelectStmt& select,
                                                         std::span<const TableColumn> scope);

// The values of `joined` at `positions`, moved out (the joined row is
// rebuilt before its next use).
Row narrowed_row(Row& joined, std::span<const std::size_t> positions);

}  // namespace orvanta::sql::select
