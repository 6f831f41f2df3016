/*
 * Answers a grouped join by holding the first item's rows and probing them with each row of the
 * second item as it is scanned. stream_second_item prepares the fold, calls build() before the
 * scan, lets scan_each push rows into row(), and calls finish() once the scan has ended without
 * going over budget. Key, WHERE and grouping errors are recorded with their position instead of
 * stopping the scan, because a later second row can still reveal an error at an earlier position.
 * The parts are merged after error() has come back empty, and a none result hands the statement
 * back to the caller.
 */
#include "sql/select/join/join_second_stream.h"

#include <array>
#include <memory>
#include <utility>

#include "sql/eval/eval_context.h"
#include "sql/plan/scan.h"
#include "sql/rows/column_map.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/spill/spill_group_sink.h"
#include "sql/select/join/join_key_table.h"
#include "sql/select/post_scan_pipeline.h"

namespace orvanta::sql::select {
namespace {

using frontend::JoinType;

// A joined row's place in the collected road's order: (first row, second
// row); an unmatched second row of RIGHT and FULL joins comes after every
// first row.
using Position = std::pair<std::uint64_t, std::uint64_t>;

// Keeps references to the input, the join and the fold, so all three must outlive the sink.
class SecondItemSink final : public plan::RowSink {
 public:
  SecondItemSink(const SecondStreamInput& in, const PipelineInput& pipeline, GroupFold& fold, std::uint64_t budget)
      : in_(in),
        join_(*in.join),
        fold_(fold),
        budget_(budget),
        map_(in.scope),
        scope_(make_eval_scope(pipeline.context, &map_)),
        poll_(in.cancel) {
    // The first item's rows are the build side: each pair's columns swap.
    swapped_ = *join_.keys;
    // After the swap, probe_column indexes a second-item row and build_column a first-item row;
    // join_.keys keeps the original sides for the operand order in row().
    for (JoinKeyPair& p : swapped_.pairs) std::swap(p.probe_column, p.build_column);
    joined_.resize(join_.left_width + join_.right_width);
    // For the other join kinds matched_ stays empty, and the code below reads that emptiness as no
    // need to track matches.
    if (join_.kind == JoinType::Left || join_.kind == JoinType::FullOuter) matched_.assign(in.first_rows.size(), 0);
  }

  Result<void, SqlError> build() {
    // One key pair over INTEGER first keys: an exact integer index, as
    // JoinProbe keeps; the general table is built on first need.
    if (swapped_.pairs.size() == 1) {
      int_index_ = ORV_TRY(build_int_key_index(in_.first_rows, swapped_.pairs[0].build_column, poll_));
    }
    return {};
  }

  // One row of the second item.
  Result<bool, SqlError> row(Row& right) override {
    // Every second row takes a number, matched or not, so r is the row's place in the scan.
    const std::uint64_t r = next_++;
    ORV_CHECK(poll_.step());
    if (int_index_) {
      const Value& key = right[swapped_.pairs[0].probe_column];
      // A NULL key matches nothing: found stays empty and a RIGHT or FULL join pads the row. A key
      // of any other type falls through to the general table.
      if (key.is_null() || key.is(TypeTag::Integer)) {
        std::span<const std::size_t> found;
        // The cast is modular, so a negative key keeps a distinct value: -1 is looked up as 2^64 -
        // 1.
        if (!key.is_null()) found = int_index_->find(static_cast<std::uint64_t>(key.as_integer()));
        for (std::size_t l : found) {
          ORV_CHECK(poll_.step());
          if (!matched_.empty()) matched_[l] = 1;
          pass({l, r}, &in_.first_rows[l], &right);
        }
        if (found.empty() && (join_.kind == JoinType::Right || join_.kind == JoinType::FullOuter)) {
          // The position's first half is one past the last first row. With 3 first rows it is (3,
          // r), which sorts after every match and puts all such rows into part 3.
          pass({in_.first_rows.size(), r}, nullptr, &right);
        }
        return !over_budget();
      }
    }
    // The flag makes the table a one-time cost, paid on the first second row that the integer
    // index does not answer.
    if (!table_built_) {
      table_ = ORV_TRY(JoinKeyTable::build(in_.first_rows, std::nullopt, swapped_, poll_));
      table_built_ = true;
    }
    const JoinCandidates found = ORV_TRY(table_.candidates(right, swapped_, in_.first_rows, std::nullopt, poll_));
    const JoinKeySpec& keys = *join_.keys;
    bool any = false;
    for (std::size_t l : found.positions) {
      ORV_CHECK(poll_.step());
      const Row& left = in_.first_rows[l];
      bool all = true;
      for (std::size_t i = 0; i < keys.pairs.size() && all; ++i) {
        const JoinKeyPair& p = keys.pairs[i];
        // The collected road's operand order: first row, then second.
        auto equal = eval::eval_equals(left[p.probe_column], right[p.build_column],
                                       equality_collation(keys.collations[i]));
        // A failed comparison counts as no match and the loop goes on, since a later pair or row
        // may fail at a smaller position.
        if (!equal) {
          fail(0, {l, r}, std::move(equal.error()));
          all = false;
        } else {
          all = *equal;
        }
      }
      if (!all) continue;
      any = true;
      if (!matched_.empty()) matched_[l] = 1;
      pass({l, r}, &left, &right);
    }
    if (!any && (join_.kind == JoinType::Right || join_.kind == JoinType::FullOuter)) {
      pass({in_.first_rows.size(), r}, nullptr, &right);
    }
    return !over_budget();
  }

  // Strictly greater: groups that fill the budget exactly still continue.
  bool over_budget() const { return fold_.held_bytes() > budget_; }

  // After the last second row: the unmatched first rows of LEFT and FULL
  // joins, each in its own place.
  Result<void, SqlError> finish() {
    // An unmatched first row has no other joined row in its part, so 0 as second half collides
    // with nothing.
    for (std::size_t l = 0; l < matched_.size(); ++l) {
      ORV_CHECK(poll_.step());
      if (!matched_[l]) pass({l, 0}, &in_.first_rows[l], nullptr);
    }
    return poll_.check();
  }

  // The array is in step order, so a key error wins over a WHERE error, and that over a grouping
  // error, whatever their positions.
  std::optional<SqlError> error() const {
    for (const auto& e : errors_) {
      if (e) return e->second;
    }
    return std::nullopt;
  }

 private:
  // Keeps, per step, the error at the earliest position.
  void fail(std::size_t step, Position at, SqlError error) {
    // Rows arrive in second-item order, so positions can go backwards: an error at (5, 0) is
    // replaced by one at (2, 7), while a later one at (5, 3) is dropped.
    if (errors_[step] && errors_[step]->first <= at) return;
    errors_[step] = std::make_pair(at, std::move(error));
  }
  // Looks at steps before `step` and not at `step` itself, so a step that has failed keeps running
  // and can find an earlier error of its own.
  bool failed_before(std::size_t step) const {
    for (std::size_t s = 0; s < step; ++s) {
      if (errors_[s]) return true;
    }
    return false;
  }

  // The joined row at `at` through the WHERE into its part of the fold.
  void pass(Position at, const Row* left, const Row* right) {
    if (failed_before(1)) return;
    const auto right_start = joined_.begin() + static_cast<std::ptrdiff_t>(join_.left_width);
    // The buffer is shared by all rows; its width is restored here because the copies below write
    // by position.
    if (joined_.size() != join_.left_width + join_.right_width) {
      joined_.clear();
      joined_.resize(join_.left_width + join_.right_width);
    }
    if (left != nullptr) {
      std::copy(left->begin(), left->end(), joined_.begin());
    } else {
      // The padding must be written each time, or values of the previous joined row would show
      // through.
      std::fill(joined_.begin(), right_start, Value());
    }
    if (right != nullptr) {
      std::copy(right->begin(), right->end(), right_start);
    } else {
      std::fill(right_start, joined_.end(), Value());
    }
    if (in_.select->where_clause) {
      scope_.row = joined_;
      auto v = eval::eval_expr_in_context(*in_.select->where_clause, eval::EvalEnv{scope_, nullptr});
      if (!v) return fail(1, at, std::move(v.error()));
      if (!row_condition_holds(*v)) return;
    }
    // Once a WHERE has failed no grouping result or error can be reported, so folding stops while
    // the WHERE is still evaluated for later rows.
    if (failed_before(2)) return;
    // The first-row number selects the part, which lets the merge restore first-item order.
    if (auto taken = fold_.row_in_part(joined_, at.first); !taken) fail(2, at, std::move(taken.error()));
  }

  const SecondStreamInput& in_;
  const JoinInput& join_;
  GroupFold& fold_;
  std::uint64_t budget_;  // bytes of groups held before the stream stops
  ColumnMap map_;
  eval::EvalScope scope_;
  StepPoll poll_;
  JoinKeySpec swapped_;
  std::optional<KeyIndex> int_index_;
  JoinKeyTable table_;
  bool table_built_ = false;
  std::vector<std::uint8_t> matched_;  // per first row, LEFT and FULL only
  Row joined_;
  std::uint64_t next_ = 0;
  // Per step (join keys, WHERE, grouping): its earliest error.
  std::array<std::optional<std::pair<Position, SqlError>>, 3> errors_;
};

}  // namespace

// The division rounds down: 1024 rows beside 256 qualify, but 1027 beside 257 do not, as 1027 / 4
// is 256.
bool second_item_is_large(std::uint64_t first, std::uint64_t second) {
  return second >= 1024 && second / 4 >= first;
}

// Tries the grouping by preparing a fold and discarding it; stream_second_item prepares its own. A
// CROSS join passes when its keys came from elsewhere, such as the WHERE.
bool second_stream_shape(const frontend::SelectStmt& select, std::span<const TableColumn> scope,
                         const JoinKeySpec& keys) {
  if (select.joins.size() != 1 || !keys.keys_only || keys.pairs.empty()) return false;
  const JoinType kind = select.joins[0].join_type;
  if (kind != JoinType::Inner && kind != JoinType::Cross && kind != JoinType::Left && kind != JoinType::Right &&
      kind != JoinType::FullOuter) {
    return false;
  }
  return GroupFold::prepare(columns_pipeline_input(scope, select, nullptr, true), true) != nullptr;
}

Result<std::optional<QueryResult>, SqlError> stream_second_item(const SecondStreamInput& in) {
  const PipelineInput pipeline = columns_pipeline_input(in.scope, *in.select, in.cancel, true);
  const std::unique_ptr<GroupFold> fold = GroupFold::prepare(pipeline, true);
  if (!fold) return std::optional<QueryResult>();
  SecondItemSink sink(in, pipeline, *fold, group_budget(pipeline));
  ORV_CHECK(sink.build());
  plan::ScanOptions options;
  options.interrupt = in.cancel;
  // An empty list means all columns here, so it must not be passed on as a selection of none.
  if (!in.second_columns.empty() && in.second_columns.size() < in.second->columns.size()) {
    options.columns = in.second_columns;
  }
  ORV_CHECK(plan::scan_each(*in.source, *in.second, plan::FullScan{}, options, sink));
  const auto over = [&in] {
    if (in.groups_over != nullptr) *in.groups_over = true;
    return std::optional<QueryResult>();
  };
  // Tested before error(): a scan stopped by the budget has not seen every second row, so the
  // errors recorded so far need not include the earliest.
  if (sink.over_budget()) return over();
  ORV_CHECK(sink.finish());
  // The unmatched first rows can open groups too, so the budget is tested again.
  if (sink.over_budget()) return over();
  if (std::optional<SqlError> error = sink.error()) return std::unexpected(std::move(*error));
  // Parts that cannot be merged exactly give none without setting groups_over, since the budget
  // was not the reason.
  if (!fold->merge_parts()) return std::optional<QueryResult>();
  return std::optional<QueryResult>(ORV_TRY(fold->finish()));
}

}  // namespace orvanta::sql::select
