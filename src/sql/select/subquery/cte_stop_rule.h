// When the rounds of a recursive WITH item may stop before the item is whole.
//
// Layer: sql/select. The statement must read the item through exactly one
// SELECT, its reader (cte_readers.h), that streams the item's rows: FROM the
// item, or FROM a stored table with the item inner or cross joined, then
// inner, cross or left joins of stored tables or earlier items, a WHERE and
// join conditions without subqueries, a select list without aggregates or
// window calls, no grouping, DISTINCT or ORDER BY, and a LIMIT. The reader
// runs once (a main body, an INSERT's source, a derived table, a later
// item's body) or is a subquery whose conditions read only its own tables.
// A view read with a LIMIT and nothing else passes that LIMIT on to its
// query (view_relation.h).
//
// Each row of the reader's answer over the item's first rows is then a row
// of its answer over all of them, and a LIMIT without ORDER BY may take any
// of those: once the rows produced so far give the reader LIMIT + OFFSET
// rows, no later round can change what the statement may answer. That holds
// only while the reader picks its rows the same way each time it runs: a
// volatile call (RANDOM, the clock) in its LIMIT or OFFSET takes the stop
// away; one in its WHERE or join conditions keeps the rows the counting runs
// drew as the reader's answer, where the reader runs once (else no stop).
// Otherwise select-list values never decide which rows come, so the
// counting run does not evaluate them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "sql/frontend/query.h"
#include "sql/select/named_relation.h"
#include "sql/select/select_executor.h"
#include "sql/select/window/row_window.h"

namespace orvanta::sql::select {

struct CteStopRule {
  std::size_t wanted = 0;  // the reader's LIMIT + OFFSET
  // The reader with no OFFSET, LIMIT `wanted` and a constant select list,
  // to run over each round's new rows; none when the reader takes the
  // item's rows one for one (FROM the item, no WHERE, no join), so that
  // `wanted` rows of the item are enough.
  std::optional<frontend::QueryBody> counter;
  // Set when the reader's conditions make a volatile call: the counter then
  // keeps the reader's select list, and the rows it gave, cut to `window`,
  // are the answer of this reader, which runs once (reader_answer_key).
  const frontend::SelectStmt* answers = nullptr;
  RowWindow window;
};

// The name under which the WITH relations hold the answer kept for the
// reader `reader` (a name no WITH item can have); execute_select answers
// that SELECT from it.
std::string reader_answer_key(const frontend::SelectStmt& reader);

// The stop rule of item `item` of `query`, whose columns are `columns`,
// with `map` the WITH relations bound before it; none when the statement
// may read all of its rows.
std::optional<CteStopRule> cte_stop_rule(const SelectEnv& env, const frontend::SelectQuery& query, std::size_t item,
                                         const CteMap& map, std::span<const std::string> columns);

}  // namespace orvanta::sql::select
