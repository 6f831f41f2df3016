#include "sql/select/join/join_stream.h"

#include <memory>

#include "sql/eval/column_binding.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/evaluator.h"
#include "sql/frontend/expr_walk.h"
#include "sql/plan/access_path.h"
#include "sql/plan/comparison_ops.h"
#include "sql/plan/in_list_keys.h"
#include "sql/plan/scan.h"
#include "sql/rows/column_map.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/distinct_sink.h"
#include "sql/select/join/join_probe.h"
#include "sql/select/join/pipeline_columns.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/spill/spill_group_sink.h"
#include "sql/select/spill/spill_sort_sink.h"
#include "sql/select/spill/spill_window_sink.h"
#include "sql/select/spill/statement_memory.h"
#include "sql/select/top_k_sink.h"

namespace orvanta::sql::select {
namespace {

// Whether `where` reads nothing but columns of the first FROM item (scope
// positions under `width`) and gives the same value for the same values:
// then its value over a first row is its value over every joined row made
// from it.
bool where_reads_first_item(const Expr& where, const ColumnMap& map, std::size_t width) {
  std::optional<std::string> volatile_call;
  frontend::contains_volatile_function(where, volatile_call);
  if (volatile_call) return false;
  struct Check final : frontend::ExprVisitor {
    const ColumnMap& map;
    std::size_t width;
    bool only_first = true;
    Check(const ColumnMap& m, std::size_t w) : map(m), width(w) {}
    frontend::WalkStep visit(const Expr& e) override {
      Result<std::size_t, SqlError> p = std::unexpected(SqlError::Unsupported{""});
      if (const auto* c = e.as<Expr::Column>()) {
        p = map.resolve(c->name);
      } else if (const auto* q = e.as<Expr::QualifiedColumn>()) {
        p = map.resolve_qualified(q->table, q->column);
      } else if (const auto* r = e.as<Expr::InputRef>()) {
        p = r->index;
      } else if (e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>() || e.is<Expr::InSubquery>() ||
                 e.is<Expr::Quantified>() || e.is<Expr::WindowFunction>()) {
        only_first = false;
        return frontend::WalkStep::Stop;
      } else {
        return frontend::WalkStep::Continue;
      }
      only_first = p && *p < width;
      return only_first ? frontend::WalkStep::Continue : frontend::WalkStep::Stop;
    }
  } check(map, width);
  frontend::walk(where, check);
  return check.only_first;
}

// A term that cannot fail on any joined row: `column op constant` whose
// constant the column's type takes (both sides then compare as one type), or
// a column IS [NOT] NULL.
bool term_cannot_fail(const Expr& term, const ColumnMap& map, std::span<const TableColumn> scope) {
  const Expr* tested = nullptr;
  if (const auto* n = term.as<Expr::IsNull>()) tested = &*n->expr;
  if (const auto* n = term.as<Expr::IsNotNull>()) tested = &*n->expr;
  if (tested != nullptr) return eval::direct_column(*tested, map).has_value();
  const auto* b = term.as<Expr::BinaryOp>();
  if (b == nullptr || (b->op != frontend::BinaryOperator::Eq && !plan::is_range_op(b->op))) return false;
  frontend::BinaryOperator op = b->op;
  const Expr* constant = b->right.get();
  std::optional<std::size_t> column = eval::direct_column(*b->left, map);
  if (!column) {
    column = eval::direct_column(*b->right, map);
    constant = b->left.get();
    op = plan::mirror(op);
  }
  if (!column || *column >= scope.size()) return false;
  const std::optional<Value> value = plan::constant_value(*constant);
  return value && plan::bound_literal(scope[*column].data_type, op, *value).has_value();
}

// The steps every row runs through, numbered in the collected road's order:
// the joins 0..n-1, then the WHERE (n), then the fold or top-k (n + 1).
class JoinChain final : public plan::RowSink {
 public:
  // `narrow`, when given, picks the values of each joined row that `last`
  // takes (its pipeline's columns).
  JoinChain(const JoinStreamInput& in, const PipelineInput& pipeline, plan::RowSink& last,
            const std::vector<std::size_t>* narrow)
      : in_(in), map_(in.scope), scope_(make_eval_scope(pipeline.context, &map_)), last_(last), narrow_(narrow),
        errors_(in.joins.size() + 2) {
    if (in.select->where_clause) {
      bound_where_ = eval::bind_column_positions(*in.select->where_clause, map_);
      where_ = bound_where_ ? &*bound_where_ : &*in.select->where_clause;
    }
    links_.reserve(in.joins.size());
    for (std::size_t k = 0; k < in.joins.size(); ++k) links_.emplace_back(*this, k + 1);
  }

  Result<void, SqlError> build() {
    probes_.reserve(in_.joins.size());
    for (std::size_t k = 0; k < in_.joins.size(); ++k) {
      const KeyIndex* index = k < in_.int_indexes.size() ? in_.int_indexes[k] : nullptr;
      probes_.push_back(ORV_TRY(JoinProbe::build(in_.rights[k], in_.joins[k], index)));
    }
    // One INNER or LEFT join: a first row whose WHERE fails makes no joined
    // row the WHERE keeps, and an unmatched LEFT row is padded with the same
    // first values. Its probe is skipped only where it cannot fail.
    const frontend::JoinType kind = in_.joins.size() == 1 ? in_.joins[0].kind : frontend::JoinType::Right;
    where_first_ = where_ != nullptr && (kind == frontend::JoinType::Inner || kind == frontend::JoinType::Left) &&
                   where_reads_first_item(*in_.select->where_clause, map_, in_.joins[0].left_width);
    if (!where_first_) prepare_first_conjuncts();
    return {};
  }

  // One row of the first FROM item; false once the last step wants no more.
  Result<bool, SqlError> row(Row& row) override {
    if (done_) return false;
    if (!first_conjuncts_.empty() && failed_ == SIZE_MAX && first_conjuncts_decide(row)) return true;
    if (where_first_ && failed_ == SIZE_MAX && probes_[0].probes_without_error(row)) {
      // An error is left to the joined rows, which meet it only where the
      // collected road does.
      scope_.row = row;
      if (auto v = eval::eval_expr_in_context(*where_, eval::EvalEnv{scope_, nullptr})) {
        if (!row_condition_holds(*v)) return true;
        where_holds_ = true;
      }
    }
    push(0, row);
    where_holds_ = false;
    return !done_;
  }

  // After the last row: the unmatched right rows of each join, in order.
  void finish() {
    if (done_) return;
    for (std::size_t k = 0; k < probes_.size(); ++k) {
      if (k >= failed_) break;
      if (auto done = probes_[k].finish(links_[k]); !done) fail(k, std::move(done.error()));
    }
  }

  std::optional<SqlError> error() const {
    if (failed_ < errors_.size()) return errors_[failed_];
    return std::nullopt;
  }

 private:
  // INNER, LEFT and CROSS joins whose every WHERE conjunct cannot fail: a
  // conjunct that reads the first item alone and does not hold for a first
  // row makes the WHERE hold for no joined row made from it, and no other
  // conjunct could have raised an error on those rows. The conjuncts are
  // kept (bound) only when every join probes an integer index with a key of
  // the first item, so that a dropped row skips only probes that could not
  // have failed either (checked per row).
  void prepare_first_conjuncts() {
    if (where_ == nullptr) return;
    const std::size_t width = in_.joins[0].left_width;
    for (const JoinInput& join : in_.joins) {
      if (join.kind != frontend::JoinType::Inner && join.kind != frontend::JoinType::Left &&
          join.kind != frontend::JoinType::Cross) {
        return;
      }
      if (!join.keys->keys_only || join.keys->pairs.size() != 1 || join.keys->pairs[0].probe_column >= width) return;
    }
    const std::vector<const Expr*> conjuncts = plan::split_conjuncts(*in_.select->where_clause);
    for (const Expr* conjunct : conjuncts) {
      const auto term_ok = [&](const Expr& term) { return term_cannot_fail(term, map_, in_.scope); };
      if (!plan::and_or_cannot_fail(*conjunct, term_ok)) return;
    }
    for (const Expr* conjunct : conjuncts) {
      if (!where_reads_first_item(*conjunct, map_, width)) continue;
      std::optional<Expr> bound = eval::bind_column_positions(*conjunct, map_);
      if (!bound) return first_conjuncts_.clear();
      first_conjuncts_.push_back(std::move(*bound));
    }
  }

  // True when a first row is dropped: every probe is certain and some first
  // conjunct does not hold. An error leaves the row to the joins.
  bool first_conjuncts_decide(const Row& row) {
    for (const JoinProbe& probe : probes_) {
      if (!probe.probes_without_error(row)) return false;
    }
    scope_.row = row;
    for (const Expr& conjunct : first_conjuncts_) {
      auto v = eval::eval_expr_in_context(conjunct, eval::EvalEnv{scope_, nullptr});
      if (!v) return false;
      if (!row_condition_holds(*v)) return true;
    }
    return false;
  }

  // Passes the rows of join k on to step k + 1.
  struct Link final : JoinedRowSink {
    Link(JoinChain& c, std::size_t n) : chain(c), next(n) {}
    Result<void, SqlError> joined(Row& row) override {
      chain.push(next, row);
      return {};
    }
    JoinChain& chain;
    std::size_t next;
  };

  void fail(std::size_t step, SqlError error) {
    if (errors_[step]) return;
    errors_[step] = std::move(error);
    failed_ = std::min(failed_, step);
  }

  // Runs `row` from step `step` on; a step at or after the earliest failed
  // one is skipped, since its rows would never have reached it.
  void push(std::size_t step, Row& row) {
    if (step >= failed_ || done_) return;
    const std::size_t joins = probes_.size();
    if (step < joins) {
      if (auto done = probes_[step].probe(row, links_[step]); !done) fail(step, std::move(done.error()));
      return;
    }
    if (where_ != nullptr && !where_holds_) {
      scope_.row = row;
      auto v = eval::eval_expr_in_context(*where_, eval::EvalEnv{scope_, nullptr});
      if (!v) return fail(joins, std::move(v.error()));
      if (!row_condition_holds(*v)) return;
    }
    if (joins + 1 >= failed_) return;
    Result<bool, SqlError> taken = true;
    if (narrow_ != nullptr) {
      Row kept = narrowed_row(row, *narrow_);
      taken = last_.row(kept);
    } else {
      taken = last_.row(row);
    }
    if (!taken) return fail(joins + 1, std::move(taken.error()));
    done_ = !*taken;
  }

  const JoinStreamInput& in_;
  ColumnMap map_;
  // The WHERE with its column references bound to scope positions, when it
  // can be; `where_` is that or the clause as written (null: none).
  std::optional<Expr> bound_where_;
  const Expr* where_ = nullptr;
  eval::EvalScope scope_;
  plan::RowSink& last_;
  const std::vector<std::size_t>* narrow_;
  std::vector<JoinProbe> probes_;
  std::vector<Link> links_;
  std::vector<std::optional<SqlError>> errors_;
  std::size_t failed_ = SIZE_MAX;
  bool where_first_ = false;  // the WHERE is decided on the first row alone
  std::vector<Expr> first_conjuncts_;  // bound; see prepare_first_conjuncts
  bool where_holds_ = false;  // it held for the first row being joined
  bool done_ = false;         // the last step took its last row
};

// The query of an EXISTS (SelectStmt::exists_only) on the plain road
// without ORDER BY, LIMIT or OFFSET: its first row that passes the WHERE is
// its answer, so the join stops there.
bool first_row_shape(const PipelineInput& pipeline) {
  const frontend::SelectStmt& select = *pipeline.select;
  return row_folding_enabled() && select.exists_only && !select.distinct && select.order_by.empty() && !select.limit && !select.offset &&
         choose_pipeline_road(select) == PipelineRoad::Plain;
}

class FirstRowSink final : public plan::RowSink {
 public:
  Result<bool, SqlError> row(Row& row) override {
    rows_.push_back(std::move(row));
    return false;
  }
  std::vector<Row> take() { return std::move(rows_); }

 private:
  std::vector<Row> rows_;
};

// Runs the first item's rows through the joins and the WHERE into `last`;
// the chain's error, if any. Each call makes the same rows in the same
// order: the first item is scanned again in the same snapshot.
Result<void, SqlError> run_join_chain(const JoinStreamInput& in, const PipelineInput& pipeline,
                                      plan::RowSink& last, const std::vector<std::size_t>* narrow) {
  JoinChain chain(in, pipeline, last, narrow);
  ORV_CHECK(chain.build());
  if (in.first_table != nullptr) {
    plan::ScanOptions options;
    options.interrupt = in.cancel;
    if (!in.first_columns.empty() && in.first_columns.size() < in.first_table->columns.size()) {
      options.columns = in.first_columns;
    }
    ORV_CHECK(plan::scan_each(*in.source, *in.first_table, plan::FullScan{}, options, chain));
  } else {
    Row copy;
    for (const Row& r : in.first_rows) {
      copy.assign(r.begin(), r.end());
      if (!ORV_TRY(chain.row(copy))) break;
    }
  }
  chain.finish();
  if (std::optional<SqlError> error = chain.error()) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace

bool join_stream_shape(const frontend::SelectStmt& select, std::span<const TableColumn> scope) {
  if (select.joins.empty() || select.joins.size() > kMaxStreamedJoins) return false;
  const PipelineInput pipeline = columns_pipeline_input(scope, select, nullptr, true);
  return first_row_shape(pipeline) || GroupFold::prepare(pipeline) != nullptr ||
         streamable_top_k(pipeline).has_value() || DistinctSink::serves(pipeline) ||
         spillable_order_by(pipeline).has_value() || spillable_ranking(pipeline).has_value();
}

Result<std::optional<QueryResult>, SqlError> stream_joined_rows(const JoinStreamInput& in) {
  if (in.joins.empty() || in.joins.size() > kMaxStreamedJoins) return std::optional<QueryResult>();
  // The fold, top-k or sort keeps only the columns the statement names.
  const std::optional<PipelineColumns> narrow = narrowed_pipeline_columns(*in.select, in.scope);
  const PipelineInput pipeline = columns_pipeline_input(
      narrow ? std::span<const TableColumn>(narrow->columns) : in.scope, *in.select, in.cancel, true);
  const std::vector<std::size_t>* positions = narrow ? &narrow->positions : nullptr;
  const std::size_t budget = statement_memory_budget();
  if (first_row_shape(pipeline)) {
    FirstRowSink first;
    ORV_CHECK(run_join_chain(in, pipeline, first, positions));
    return std::optional<QueryResult>(ORV_TRY(run_select_pipeline(first.take(), pipeline)));
  }
  if (std::unique_ptr<GroupFold> fold = GroupFold::prepare(pipeline)) {
    if (!spillable_grouping(pipeline)) {
      ORV_CHECK(run_join_chain(in, pipeline, *fold, positions));
      return std::optional<QueryResult>(ORV_TRY(fold->finish()));
    }
    if (!in.groups_over_budget) {
      FoldWithinBudget bounded(*fold, budget);
      Result<void, SqlError> ran = run_join_chain(in, pipeline, bounded, positions);
      // A stream stopped early may have missed an earlier step's error: the
      // second pass meets every row.
      if (!bounded.over()) {
        ORV_CHECK(std::move(ran));
        return std::optional<QueryResult>(ORV_TRY(fold->finish()));
      }
    }
    // Too many groups to hold: the joined rows again, in group-key order.
    fold.reset();
    SpillGroupSink sorted(pipeline, budget);
    ORV_CHECK(run_join_chain(in, pipeline, sorted, positions));
    return std::optional<QueryResult>(ORV_TRY(sorted.finish()));
  }
  // Every joined row sorted, or a top-k too large to keep: within the
  // budget. Rows that fit go on to the pipeline as the join made them.
  const std::optional<std::size_t> k = streamable_top_k(pipeline);
  const std::optional<RowWindow> window =
      k && *k <= kLargestHeldTopK ? std::nullopt : spillable_order_by(pipeline);
  if (k && !window) {
    TopKSink top_k(pipeline, *k);
    ORV_CHECK(run_join_chain(in, pipeline, top_k, positions));
    return std::optional<QueryResult>(ORV_TRY(run_select_pipeline(top_k.take(), pipeline)));
  }
  if (window) {
    SpillSortSink spill(pipeline, *window, budget);
    ORV_CHECK(run_join_chain(in, pipeline, spill, positions));
    if (spill.spilled()) return std::optional<QueryResult>(ORV_TRY(spill.finish()));
    return std::optional<QueryResult>(ORV_TRY(run_select_pipeline(spill.take_rows(), pipeline)));
  }
  if (std::optional<SpillRankingPlan> plan = spillable_ranking(pipeline)) {
    SpillRankingSink ranking(pipeline, std::move(*plan), budget);
    ORV_CHECK(run_join_chain(in, pipeline, ranking, positions));
    if (ranking.spilled()) return std::optional<QueryResult>(ORV_TRY(ranking.finish()));
    return std::optional<QueryResult>(ORV_TRY(run_select_pipeline(ranking.take_rows(), pipeline)));
  }
  const std::unique_ptr<DistinctSink> distinct = DistinctSink::prepare(pipeline);
  if (!distinct) return std::optional<QueryResult>();
  ORV_CHECK(run_join_chain(in, pipeline, *distinct, positions));
  return std::optional<QueryResult>(ORV_TRY(distinct->finish()));
}

}  // namespace orvanta::sql::select
