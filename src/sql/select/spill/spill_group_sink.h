// GROUP BY over a one-table scan within the statement's memory budget.
//
// Layer: sql/select. The scan folds rows into a GroupFold (group_fold.h) as
// before; a fold whose groups pass the budget stops the scan (FoldWithin
// Budget), and the statement is answered by a second scan of the same
// snapshot through SpillGroupSink: every row goes with its normalised group
// key into a SpillSorter in group-key order (spilled past the budget, else
// sorted in memory), and the sorted rows are folded a
// run of whole groups at a time, each run's groups finished and dropped
// before the next. Groups come out of a grouped result in ascending key
// order (rows of keys that compare equal in first-row order), which is the
// merge's order, so the runs' results put end to end are the answer of one
// fold over every row. A run ends only where the key compares unequal, so
// keys the order calls equal (1 and 1.0) stay in one fold.
//
// The runs' output rows are finished together (DISTINCT, ORDER BY, OFFSET /
// LIMIT over all of them), so every GROUP BY statement that folds takes the
// second road; with a LIMIT (and no DISTINCT) only the rows it can reach are
// kept between runs, so the top groups hold about twice LIMIT + OFFSET rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.h"
#include "sql/plan/scan.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/query_result.h"
#include "sql/select/spill/spill_sorter.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

// Whether a folded grouped statement may be answered through the sorted road.
bool spillable_grouping(const PipelineInput& input);

// The bytes of groups a fold of `input` may hold before the sorted road
// answers instead: the statement's budget, or no bound for a statement that
// road does not take.
std::uint64_t group_budget(const PipelineInput& input);

// Passes rows to `fold` until its groups hold more than `budget`: the scan
// then stops, and over() says so.
class FoldWithinBudget final : public plan::RowSink {
 public:
  FoldWithinBudget(GroupFold& fold, std::size_t budget) : fold_(fold), budget_(budget) {}
  Result<bool, SqlError> row(Row& row) override;
  bool over() const noexcept { return over_; }

 private:
  GroupFold& fold_;
  std::size_t budget_;
  bool over_ = false;
};

class SpillGroupSink final : public plan::RowSink {
 public:
  // `input` (a statement spillable_grouping accepts) must outlive the sink.
  SpillGroupSink(const PipelineInput& input, std::size_t budget);
  Result<bool, SqlError> row(Row& row) override;
  // The grouped result over every row received.
  Result<QueryResult, SqlError> finish();

  int spill_fd() const noexcept { return sorter_.spill_fd(); }

 private:
  // LIMIT + OFFSET when only that many rows of the runs can reach the
  // answer; none with DISTINCT, or without a LIMIT.
  std::optional<std::size_t> rows_kept() const;

  const PipelineInput& input_;
  std::size_t budget_;
  std::unique_ptr<GroupFold> keys_;  // computes the group keys; folds nothing
  SpillSorter sorter_;
};

}  // namespace orvanta::sql::select
