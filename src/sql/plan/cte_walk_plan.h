// The shape of a recursive WITH term that runs as an index walk
// (select/subquery/cte_index_walk.h), and its EXPLAIN lines.
//
// Layer: sql/plan. The shape is read from the statement alone: `SELECT
// <expressions> FROM a JOIN b ON ... [WHERE ...]`, an INNER or comma join of
// two named items, one of them the recursive item, with no subquery,
// aggregate, window, GROUP BY, HAVING, DISTINCT, ORDER BY, LIMIT or OFFSET.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/plan/explain_statement.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::plan {

// The FROM position (0 or 1) of the item that is not `item` when `step` has
// the walk's shape; none otherwise.
std::optional<std::size_t> cte_walk_other_item(const frontend::SelectStmt& step, std::string_view item);

// The lines EXPLAIN shows for the step of recursive item `item` when a
// stored table joined to the item is probed by its primary key or an index
// ("SEARCH TABLE ... USING INDEX i (c = ?)", the item's scan, in FROM order,
// then "INDEX NESTED LOOP"); none when the step is shown the usual way. An
// `is_with_name` name hides a table.
Result<std::optional<std::vector<std::string>>, SqlError> explain_cte_walk_step(
    const ExplainContext& context, const frontend::SelectStmt& step, std::string_view item,
    const std::function<bool(std::string_view)>& is_with_name);

}  // namespace orvanta::sql::plan
