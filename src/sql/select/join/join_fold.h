// A grouped SELECT over one INNER JOIN folded as the joined rows are made:
// the outer table is scanned row by row, each row probes the inner rows'
// integer key index, and every joined row the WHERE keeps goes straight into
// a GroupFold, so memory follows the inner table and the groups, not the
// outer table.
//
// Layer: sql/select. Served only where the collected road (hash_join, then
// run_select_pipeline) gives the same answer: two base tables, an INNER join
// whose ON is one column equality (and the WHERE adds none), integer keys on
// both sides, no subquery, and a statement GroupFold folds. The joined rows
// come in hash_join's order (outer rows in key order, each followed by its
// matches in inner order). Errors are those of the collected road: a WHERE
// error is reported before any grouping error even when the grouping error
// came from an earlier row, and a storage error from the scan before either.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/plan/entry_source.h"
#include "sql/rows/table_schema.h"
#include "sql/select/join/join_key_table.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/query_result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

// Whether `select` has the served shape once its one join's keys are known
// (keys found as hash_join's caller finds them, WHERE pairs included);
// `scope` is the joined scope, outer columns first.
bool join_fold_shape(const frontend::SelectStmt& select, std::span<const TableColumn> scope,
                     const JoinKeySpec& keys);

struct JoinFoldInput {
  plan::EntrySource* source = nullptr;
  const TableSchema* outer = nullptr;
  std::span<const std::size_t> outer_columns;  // positions decoded, ascending
  std::span<const Row> inner;                  // the inner rows, inner width
  const KeyIndex* index = nullptr;             // build_int_key_index over `inner`
  const JoinKeySpec* keys = nullptr;
  std::span<const TableColumn> scope;
  const frontend::SelectStmt* select = nullptr;
  const CancelFlag* cancel = nullptr;
  // Set, when given, where a grouping that may spill holds more groups than
  // the statement's budget: the stream stops there and the result is none,
  // for the road that spills them.
  bool* groups_over = nullptr;
};

// The statement's result, or none when an outer key turned out to be neither
// NULL nor INTEGER (hash_join then takes its general path: the caller runs
// the collected road, which nothing here has changed).
Result<std::optional<QueryResult>, SqlError> fold_int_key_join(const JoinFoldInput& in);

}  // namespace orvanta::sql::select
