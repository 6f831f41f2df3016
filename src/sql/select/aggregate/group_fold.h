// A grouped one-table SELECT folded as the scan streams past: each group
// keeps its first row, its row count and one accumulator per aggregate call,
// so memory follows the number of groups, not of rows.
//
// Layer: sql/select. Answers, and which error is reported, are those of the
// grouped road over collected rows (group_by.h): groups come out in the same
// key order; a plain column takes the group's first row; an aggregate's error
// is kept until its value is needed, a FILTER error before an argument error,
// so errors surface in the same group and item order. Statements with a
// wildcard item, a window call, a subquery or an aggregate without an
// accumulator are not folded. A DISTINCT aggregate keeps, per group, the
// distinct values of its argument, nothing of the rest of the row.
#pragma once

#include <memory>

#include "common/result.h"
#include "sql/plan/scan.h"
#include "sql/select/aggregate/group_by.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/query_result.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

// Test-only switch: with row folding off, grouped statements, top-k and
// joined rows are collected and answered by the materialising road, and
// = ANY / <> ALL (subquery) compare with every row of the query (the
// differential tests compare the two). On by default.
void set_row_folding_enabled(bool on) noexcept;
bool row_folding_enabled() noexcept;

class GroupFold final : public plan::RowSink {
 public:
  // None when the statement is not folded; `input` must outlive the fold,
  // and the rows it receives must have passed WHERE. With `parts`, only a
  // statement whose every call merges (COUNT, SUM, MIN, MAX, no DISTINCT).
  static std::unique_ptr<GroupFold> prepare(const PipelineInput& input, bool parts = false);
  ~GroupFold() override;
  Result<bool, SqlError> row(Row& row) override;
  // A row of part `part`: rows reach the fold in any order of parts, each
  // part's own rows in order; merge_parts then folds each group's parts in
  // ascending order, so the answer is that of the rows sorted by part. For a
  // fold prepared with `parts` only; parts are row positions (kept per part).
  Result<bool, SqlError> row_in_part(Row& row, std::uint64_t part);
  // Before finish(), after rows in parts: false when an accumulator cannot
  // merge exactly (a REAL sum, whose additions depend on their order).
  bool merge_parts();
  // The grouped result over every row received.
  Result<QueryResult, SqlError> finish();
  // finish() in the steps of group_by.h's GroupedRows, for groups folded in
  // batches by several folds of one statement: each fold's output rows
  // appended in turn, then finished (by any fold of the statement) at once.
  Result<void, SqlError> append_rows(GroupedRows& into);
  Result<QueryResult, SqlError> finish_rows(GroupedRows grouped) const;
  Result<void, SqlError> keep_first(GroupedRows& grouped, std::size_t keep) const;

  // An estimate of the heap the groups hold (keys, first rows, call states;
  // not the values a DISTINCT call keeps), as row_bytes counts rows.
  std::uint64_t held_bytes() const noexcept;
  // The normalised group key of a row, as the fold groups it (a fold of a
  // statement with GROUP BY only).
  Result<void, SqlError> key_of(std::span<const Value> row, Row& key) const;

  struct State;

 private:
  explicit GroupFold(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvanta::sql::select
