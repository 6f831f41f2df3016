// The shape of a one-table SELECT: a fused execution that answers it in one
// pass, or the plain road (planned scan, then the post-scan pipeline); plus
// COUNT(*) answered from the table's stored entry count and the planned scan
// of the plain road.
//
// Layer: sql/plan. A shape whose fused execution cannot answer a statement
// answers not applicable, and the statement takes the plain road with the
// same result.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/query_result.h"
#include "sql/plan/scan.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::frontend {
struct SelectStmt;
}

namespace orvanta::sql::plan {

enum class SelectShapeKind : std::uint8_t {
  CountStarFromCatalog,
  StreamAggregate,
  StreamGroupBy,
  AnnTopk,
  VectorTopk,
  TopkScan,
  IndexExtremes,
  OrderedIndexWalk,
  Plain,
};

struct SelectShape {
  SelectShapeKind kind = SelectShapeKind::Plain;
};

// The EXPLAIN label of a fused shape; none for the plain shape.
std::optional<std::string_view> select_shape_label(SelectShapeKind kind);

// Resolves ORDER BY items that name an output column or position against the
// select list (the ORDER BY layer provides it); an error such as a position
// out of range ends the shape choice.
using OrderByCheck = Result<void, SqlError> (*)(const frontend::SelectStmt& select,
                                               const TableSchema& table);

// The shape of `select` over `table`; errors of the ORDER BY check and of the
// shape planners pass through. Without a check, ORDER BY items are not
// resolved here. `allow_ann` is false for a view of uncommitted changes
// (the write transaction), which the ANN index does not describe.
Result<SelectShape, SqlError> choose_select_shape(const frontend::SelectStmt& select,
                                                  const TableSchema& table,
                                                  OrderByCheck order_by_check = nullptr,
                                                  bool allow_ann = true);

// COUNT(*) of a whole table from its descriptor, without reading the table:
// none (not applicable) unless the statement is exactly one COUNT(*) item
// without WHERE, GROUP BY or HAVING. The column is the item's alias, else
// "COUNT(*)"; OFFSET and LIMIT apply to the one row.
Result<std::optional<QueryResult>, SqlError> count_star_from_catalog(
    const frontend::SelectStmt& select, EntrySource& source, std::string_view table,
    const CancelFlag* interrupt);

// The error of a COUNT(*) shape whose shortcut declined after being chosen.
SqlError count_star_declined();

// The plain road's scan of one table: the access path planned for the
// statement's WHERE clause (inverted paths allowed), the rows decoded for the
// columns the statement reads.
Result<ScanRows, SqlError> index_scan_select(EntrySource& source, const TableSchema& table,
                                             const frontend::SelectStmt& select,
                                             const CancelFlag* interrupt);

}  // namespace orvanta::sql::plan
