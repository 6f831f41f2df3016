// A SELECT over joined FROM items answered as the joined rows are made: the
// first item streams (a base table is scanned, never collected), each row
// runs through one JoinProbe per join, the WHERE, then a GroupFold
// (grouping and aggregates; past the statement's budget the joined rows are
// made again into a SpillGroupSink), a TopKSink (ORDER BY ... LIMIT), a
// SpillSortSink (ORDER BY, a LIMIT too large to hold), a SpillRankingSink
// (a lone ranking window), a DistinctSink (DISTINCT, the rows of an IN
// subquery) or, for the query of an EXISTS, a sink that takes the first row
// and ends the stream; only the
// later FROM items are held, so memory follows them and the groups, the k
// rows, the budget or the distinct rows, not the first item nor the joined
// rows.
//
// An EXISTS stops at its first row: an error that only a later joined row
// would raise is not met, as where the query is run lazily.
//
// Layer: sql/select. Answers and errors are those of the collected road
// (hash_join for each join, then run_select_pipeline): rows reach every step
// in the collected order, and each step keeps its first error while the
// earlier steps go on, so that the error reported is the first one of the
// earliest step that failed, as when each step ran over all rows before the
// next. A storage error reading the first item wins over all of them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/plan/entry_source.h"
#include "sql/rows/table_schema.h"
#include "sql/select/join/hash_join.h"
#include "sql/select/query_result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

// Most joins chained: each join's probe passes its rows to the next one's.
inline constexpr std::size_t kMaxStreamedJoins = 16;

struct JoinStreamInput {
  plan::EntrySource* source = nullptr;
  // The first FROM item: a base table scanned with `first_columns` decoded
  // (ascending, all when empty), else rows already held.
  const TableSchema* first_table = nullptr;
  std::span<const std::size_t> first_columns;
  std::span<const Row> first_rows;
  // Per join, in FROM order: its input (keys, ON, widths) and right rows.
  std::span<const JoinInput> joins;
  std::span<const std::span<const Row>> rights;
  // Per join, or empty: an integer key index already built over its right
  // rows (build_int_key_index on its one key pair's column), or null.
  std::span<const KeyIndex* const> int_indexes;
  std::span<const TableColumn> scope;
  const frontend::SelectStmt* select = nullptr;  // subqueries already replaced
  const CancelFlag* cancel = nullptr;
  // A grouping already found to hold more groups than the statement's
  // budget: it goes straight to the sorted road.
  bool groups_over_budget = false;
};

// Whether the statement over the joined scope streams: a grouping the fold
// serves, a top-k of the plain road, a sort or a ranking the spilling sinks
// take, or a de-duplication DistinctSink serves.
bool join_stream_shape(const frontend::SelectStmt& select, std::span<const TableColumn> scope);

// The statement's result; none when it does not stream.
Result<std::optional<QueryResult>, SqlError> stream_joined_rows(const JoinStreamInput& in);

}  // namespace orvanta::sql::select
