#include "sql/select/join/join_fold.h"

#include <algorithm>

#include "sql/eval/eval_context.h"
#include "sql/plan/scan.h"
#include "sql/rows/column_map.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/spill/spill_group_sink.h"
#include "sql/select/statement_walk.h"
#include "sql/value/step_poll.h"

namespace orvanta::sql::select {
namespace {

// Joins each outer row with its inner matches and folds the joined rows the
// WHERE keeps. The first WHERE error ends the folding but not the scan: an
// outer key of another type further on still sends the statement back to the
// collected road, and a storage error there still wins.
class JoinFoldSink final : public plan::RowSink {
 public:
  JoinFoldSink(const JoinFoldInput& in, GroupFold& fold, const PipelineInput& pipeline, std::uint64_t budget)
      : in_(in),
        fold_(fold),
        budget_(budget),
        outer_key_(in.keys->pairs.front().probe_column),
        outer_width_(in.outer->columns.size()),
        map_(in.scope),
        scope_(make_eval_scope(pipeline.context, &map_)),
        poll_(in.cancel) {
    joined_.resize(in.scope.size());
  }

  Result<bool, SqlError> row(Row& outer) override {
    const Value& key = outer[outer_key_];
    if (!key.is_null() && !key.is(TypeTag::Integer)) {
      other_key_type_ = true;
      return false;
    }
    if (where_error_ || key.is_null()) return true;
    const std::span<const std::size_t> found = in_.index->find(static_cast<std::uint64_t>(key.as_integer()));
    if (found.empty()) return true;
    std::move(outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(outer_width_), joined_.begin());
    for (std::size_t r : found) {
      // The scan polls per outer row; one outer row can meet every inner row.
      ORV_CHECK(poll_.step());
      const Row& inner = in_.inner[r];
      std::copy(inner.begin(), inner.end(), joined_.begin() + static_cast<std::ptrdiff_t>(outer_width_));
      if (in_.select->where_clause) {
        scope_.row = joined_;
        auto v = eval::eval_expr_in_context(*in_.select->where_clause, eval::EvalEnv{scope_, nullptr});
        if (!v) {
          where_error_ = std::move(v.error());
          return true;
        }
        if (!row_condition_holds(*v)) continue;
      }
      if (fold_error_) continue;
      if (auto folded = fold_.row(joined_); !folded) fold_error_ = std::move(folded.error());
    }
    return !over_budget();
  }

  bool other_key_type() const { return other_key_type_; }
  bool over_budget() const { return fold_.held_bytes() > budget_; }
  // The error the collected road reports, if any.
  std::optional<SqlError> error() const { return where_error_ ? where_error_ : fold_error_; }

 private:
  const JoinFoldInput& in_;
  GroupFold& fold_;
  std::uint64_t budget_;  // bytes of groups held before the stream stops
  std::size_t outer_key_;
  std::size_t outer_width_;
  ColumnMap map_;
  eval::EvalScope scope_;
  StepPoll poll_;
  Row joined_;
  bool other_key_type_ = false;
  std::optional<SqlError> where_error_;
  std::optional<SqlError> fold_error_;
};

}  // namespace

bool join_fold_shape(const frontend::SelectStmt& select, std::span<const TableColumn> scope,
                     const JoinKeySpec& keys) {
  if (select.joins.size() != 1 || select.joins[0].join_type != frontend::JoinType::Inner) return false;
  if (!keys.keys_only || keys.pairs.size() != 1 || select_has_subquery(select)) return false;
  return GroupFold::prepare(columns_pipeline_input(scope, select, nullptr, true)) != nullptr;
}

Result<std::optional<QueryResult>, SqlError> fold_int_key_join(const JoinFoldInput& in) {
  const PipelineInput pipeline = columns_pipeline_input(in.scope, *in.select, in.cancel, true);
  const std::unique_ptr<GroupFold> fold = GroupFold::prepare(pipeline);
  if (!fold) return std::optional<QueryResult>();
  JoinFoldSink sink(in, *fold, pipeline, group_budget(pipeline));
  plan::ScanOptions options;
  options.interrupt = in.cancel;
  if (in.outer_columns.size() < in.outer->columns.size()) options.columns = in.outer_columns;
  ORV_CHECK(plan::scan_each(*in.source, *in.outer, plan::FullScan{}, options, sink));
  if (sink.other_key_type()) return std::optional<QueryResult>();
  if (sink.over_budget()) {
    if (in.groups_over != nullptr) *in.groups_over = true;
    return std::optional<QueryResult>();
  }
  if (std::optional<SqlError> error = sink.error()) return std::unexpected(std::move(*error));
  return std::optional<QueryResult>(ORV_TRY(fold->finish()));
}

}  // namespace orvanta::sql::select
