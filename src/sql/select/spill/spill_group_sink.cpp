#include "sql/select/spill/spill_group_sink.h"

#include <utility>
#include <vector>

#include "common/internal_error.h"
#include "sql/frontend/query.h"
#include "sql/rows/row_heap_bytes.h"
#include "sql/select/select_context.h"

namespace orvanta::sql::select {

bool spillable_grouping(const PipelineInput& input) {
  const frontend::SelectStmt& select = *input.select;
  return !select.group_by.empty() && select.order_by.empty() && !select.distinct && !select.limit &&
         !select.offset;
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
  // runs of whole groups.
  std::unique_ptr<GroupFold> fold = GroupFold::prepare(input_);
  ORV_CHECK(sorter_.finish());
  QueryResult out;
  bool named = false;
  auto finish_run = [&]() -> Result<void, SqlError> {
    QueryResult part = ORV_TRY(fold->finish());
    if (!named) out.columns = std::move(part.columns);
    named = true;
    for (Row& row : part.rows) out.rows.push_back(std::move(row));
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
  if (any || !named) ORV_CHECK(finish_run());
  return out;
}

}  // namespace orvanta::sql::select
