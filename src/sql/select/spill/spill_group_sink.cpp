#include "sql/select/spill/spill_group_sink.h"

#include <utility>
#include <vector>

#include "common/internal_error.h"
#include "sql/frontend/query.h"
#include "sql/plan/plan_support.h"
#include "sql/rows/row_heap_bytes.h"
#include "sql/select/select_context.h"
#include "sql/select/spill/statement_memory.h"
#include "sql/select/window/row_window.h"

namespace orvanta::sql::select {

bool spillable_grouping(const PipelineInput& input) { return !input.select->group_by.empty(); }

std::uint64_t group_budget(const PipelineInput& input) {
  return spillable_grouping(input) ? statement_memory_budget() : UINT64_MAX;
}

Result<bool, SqlError> FoldWithinBudget::row(Row& row) {
  ORV_CHECK(fold_.row(row));
  if (fold_.held_bytes() <= budget_) return true;
  over_ = true;
  return false;
}

SpillGroupSink::SpillGroupSink(const PipelineInput& input, std::size_t budget)
    : input_(input),
      budget_(budget),
      keys_(GroupFold::prepare(input)),
      sorter_(GroupKeyOrder{}, input.context.cancel, budget) {
  if (!keys_) unreachable("a sorted grouping of a statement that does not fold");
}

Result<bool, SqlError> SpillGroupSink::row(Row& row) {
  Row key;
  ORV_CHECK(keys_->key_of(row, key));
  ORV_CHECK(sorter_.add(std::move(key), std::move(row)));
  return true;
}

Result<QueryResult, SqlError> SpillGroupSink::finish() {
  // Sorted in memory when the rows fit and the groups did not: the same
  // runs of whole groups. Each run's output rows are appended in turn and
  // finished at once, so DISTINCT, ORDER BY and OFFSET / LIMIT see them all.
  std::unique_ptr<GroupFold> fold = GroupFold::prepare(input_);
  ORV_CHECK(sorter_.finish());
  const std::optional<std::size_t> keep = rows_kept();
  GroupedRows grouped;
  auto finish_run = [&]() -> Result<void, SqlError> {
    ORV_CHECK(fold->append_rows(grouped));
    // With a LIMIT, only the rows it can reach wait for the next run.
    if (keep && grouped.rows.size() > 2 * *keep) ORV_CHECK(fold->keep_first(grouped, *keep));
    fold = GroupFold::prepare(input_);
    return {};
  };
  // A run's fold holds about half the budget; the merge's blocks the rest.
  const std::uint64_t run_bytes = budget_ / 2;
  Row key;
  Row row;
  Row last_key;
  bool any = false;
  while (ORV_TRY(sorter_.next(key, row))) {
    if (any && fold->held_bytes() > run_bytes && sorter_.compare(last_key, key) != 0) ORV_CHECK(finish_run());
    ORV_CHECK(fold->row(row));
    last_key = std::move(key);
    any = true;
  }
  ORV_CHECK(finish_run());  // the last run, or the empty fold of no rows
  return fold->finish_rows(std::move(grouped));
}

std::optional<std::size_t> SpillGroupSink::rows_kept() const {
  const frontend::SelectStmt& select = *input_.select;
  if (select.distinct || !select.limit) return std::nullopt;
  // Counts evaluated here and again when finishing must agree: no volatile
  // call (RANDOM() would draw two values).
  for (const std::optional<Expr>* e : {&select.limit, &select.offset}) {
    if (*e && !plan::expr_is_constant(**e)) return std::nullopt;
  }
  // A window that does not evaluate keeps every row: finishing reports it,
  // after the errors of the groups, as the in-memory road does.
  const auto window = eval_row_window(select, input_.context);
  if (!window) return std::nullopt;
  return window->ordered_rows();
}

}  // namespace orvanta::sql::select
