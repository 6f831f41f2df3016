// When the rounds of a recursive WITH item may stop before the item is whole.
//
// Layer: sql/select. The statement may read the item through one SELECT, its
// reader, that streams the item's rows: FROM the item, then inner, cross or
// left joins of stored tables, a WHERE, a select list without aggregates or
// window calls, no grouping, DISTINCT, ORDER BY or subquery, and a constant
// LIMIT. The reader is the main body, or a derived table that is the main
// body's only FROM item (the body may then group, sort or aggregate the
// derived table's rows). The item must be the WITH list's last and read
// nowhere else. Each row of the reader's answer over the item's first rows
// is then a row of its answer over all of them, and a LIMIT without ORDER BY
// may take any of those: once the rows produced so far give the reader
// LIMIT + OFFSET rows, no later round can change what the statement may
// answer.
#pragma once

#include <cstddef>
#include <optional>

#include "sql/frontend/query.h"
#include "sql/select/select_executor.h"

namespace orvanta::sql::select {

struct CteStopRule {
  std::size_t wanted = 0;  // the reader's LIMIT + OFFSET
  // The reader with no OFFSET and LIMIT `wanted`, to run over each round's
  // new rows; none when the reader takes the item's rows one for one (no
  // WHERE, no join), so that `wanted` rows of the item are enough.
  std::optional<frontend::QueryBody> counter;
};

// The stop rule of item `item` of `query`; none when the statement may read
// all of its rows.
std::optional<CteStopRule> cte_stop_rule(const SelectEnv& env, const frontend::SelectQuery& query, std::size_t item);

}  // namespace orvanta::sql::select
