// A SELECT whose FROM is one materialised relation (a CTE, view or system
// relation result), run over the relation's rows in memory: aggregate queries
// through the grouped path, everything else (and aggregate queries whose
// select list holds a window call) through the post-scan pipeline.
//
// Layer: sql/select. The relation is shared and never changed: rows are
// copied before they are filtered or handed on. Subqueries are the caller's:
// a statement that still holds one is refused unless a rewrite is given.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/select/row_set_relation.h"
#include "sql/select/select_context.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::frontend {
struct SelectStmt;
}

namespace orvanta::sql::select {

// Replaces every (uncorrelated) subquery of the statement by its value.
using SubqueryRewriteFn =
    std::function<Result<frontend::SelectStmt, SqlError>(const frontend::SelectStmt& select)>;

// One TableColumn per name: position first + i, the collation and answer
// form at that position (Binary and kAnswerPastLastDot past the ends).
std::vector<TableColumn> columns_from_names(std::span<const std::string> names, std::size_t first,
                                            std::span<const Collation> collations,
                                            std::span<const std::uint32_t> answers = {});
// The columns of a materialised relation, from position 0.
std::vector<TableColumn> relation_columns(const NamedRelation& relation);
// A relation's columns as a derived row source's schema named `name`.
Result<TableSchema, SqlError> relation_schema(const NamedRelation& relation, std::string name);

// `subqueries`: absent, a statement that holds a subquery is refused.
Result<QueryResult, SqlError> execute_grouped_select(const NamedRelation& relation,
                                                     const frontend::SelectStmt& select, const SelectContext& context,
                                                     const SubqueryRewriteFn& subqueries = nullptr);

}  // namespace orvanta::sql::select
