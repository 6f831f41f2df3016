// A grouped SELECT over two FROM items whose second is the large one: the
// second item streams and each of its rows probes the held first item, so
// memory follows the first item and the groups, not the second.
//
// Layer: sql/select. The collected road (hash_join, then the grouped
// pipeline) meets the joined rows in the first item's order, each followed
// by its matches in the second's order; here they come in the second's
// order. Answers stay the same because each group folds one part per first
// row (GroupFold::row_in_part), merged in first-row order, and only calls
// whose parts merge exactly are served (COUNT, SUM, MIN, MAX; a REAL sum
// turns out unmergeable at the end and sends the statement back). Errors
// keep the collected road's choice: per step (join keys, WHERE, grouping)
// the one at the earliest (first row, second row) position, and an earlier
// step's error before any later step's.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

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

// Whether a second item of `second` rows beside a first of `first` rows is
// worth streaming instead of holding.
bool second_item_is_large(std::uint64_t first, std::uint64_t second);

struct SecondStreamInput {
  plan::EntrySource* source = nullptr;
  std::span<const Row> first_rows;  // the first item's rows, its width
  const TableSchema* second = nullptr;
  std::span<const std::size_t> second_columns;  // decoded, ascending; all when empty
  const JoinInput* join = nullptr;              // the one join: kind, keys, widths
  std::span<const TableColumn> scope;
  const frontend::SelectStmt* select = nullptr;  // subqueries already replaced
  const CancelFlag* cancel = nullptr;
  // Set, when given, where a grouping that may spill holds more groups than
  // the statement's budget: the stream stops there and the result is none,
  // for the road that spills them.
  bool* groups_over = nullptr;
};

// Whether the statement has the served shape: one INNER, CROSS, LEFT, RIGHT
// or FULL join whose keys are its whole condition, and a grouping whose
// calls merge.
bool second_stream_shape(const frontend::SelectStmt& select, std::span<const TableColumn> scope,
                         const JoinKeySpec& keys);

// The statement's result; none when not served (the caller's road then
// answers, having lost nothing but time).
Result<std::optional<QueryResult>, SqlError> stream_second_item(const SecondStreamInput& in);

}  // namespace orvanta::sql::select
