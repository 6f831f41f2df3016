// EXPLAIN: how a statement would run, as lines of text, without running it.
//
// Layer: sql/plan. The lines come from the decisions the executors make: the
// access-path planner and its line (explain_access.h), the single-table
// shape choice (select_shape.h) for the fused labels, the catalog for tables
// and views. The result has one TEXT column "plan" and one row per line;
// nesting shows as leading spaces inside a line.
//
//   SELECT without FROM          CONSTANT ROW
//   one table                    the access-path line (" COVERING" when an
//                                index holds every column read), then
//                                FILTER, SUBQUERY, WINDOW, GROUP BY,
//                                DISTINCT, SORT, OFFSET n, LIMIT n as they
//                                apply; a fused shape prints only
//                                "<label> over <access line>" and LIMIT
//   joins                        one access line per table, then the last
//                                join's kind
//   CTE reference / view         SCAN CTE x / the view's table (flattened)
//                                or SCAN VIEW v
//   set operations               the operator, both sides indented by two
//   INSERT                       INSERT INTO t (n rows) / INSERT INTO t ...
//                                SELECT and the query's lines
//   UPDATE, DELETE               UPDATE <access line> / DELETE FROM <...>
//   CREATE/DROP VIEW, ALTER      one descriptive line
// Other statements fail with "unsupported: EXPLAIN for this statement type";
// EXPLAIN of EXPLAIN with "unsupported: EXPLAIN EXPLAIN".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/plan/query_result.h"
#include "sql/plan/select_shape.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::catalog {
class Catalog;
}
namespace orvanta::sql::frontend {
struct Statement;
}

namespace orvanta::sql::plan {

// A tree's stored entry count, none when the tree does not exist.
using TableRowCountFn = std::function<Result<std::optional<std::uint64_t>, SqlError>(std::string_view tree)>;

// The fused shape the SELECT executor runs for a one-table statement, when
// the plain shape choice finds none (the executors live above this layer).
using FusedShapeFn = std::function<SelectShapeKind(const frontend::SelectStmt&, const TableSchema&)>;

// The index (or indexes, comma-separated) that shape reads in its entry
// order, when it reads one.
using FusedIndexFn = std::function<std::optional<std::string>(const frontend::SelectStmt&, const TableSchema&)>;

struct ExplainContext {
  const catalog::Catalog& catalog;  // of the running transaction
  TableRowCountFn row_count;
  bool allow_ann = true;  // false in the write transaction (exact vector top-k instead)
  FusedShapeFn fused_shape;  // none: fused shapes are not shown
  FusedIndexFn fused_index = {};  // none: the fused shapes' index reads are not shown
};

// The plan lines of `stmt` (the statement under EXPLAIN). Errors of the row
// counts and of the shape choice pass through; no partial plan is returned.
Result<QueryResult, SqlError> explain_statement(const ExplainContext& context, const frontend::Statement& stmt);

}  // namespace orvanta::sql::plan
