/*
 * Runs SELECT statements whose subqueries must be answered while rows are processed. One plan
 * serves two roads: it sorts the WHERE conjuncts by how they can be answered and binds the
 * remaining clauses to slots. The collected road filters the rows, widens them with batch values,
 * slot cells and perhaps an identity, and hands them to the select pipeline with a resolver
 * attached. The folding road feeds an aggregate straight from a scan and returns an empty optional
 * where the statement does not fit. Slot numbers and row layout must agree between plan, rows and
 * resolver, so widths are fixed before any slot is taken.
 */
#include "sql/select/subquery/correlated_select.h"

#include "sql/select/join/join_select.h"

#include <algorithm>
#include <array>
#include <utility>

#include "sql/eval/eval_context.h"
#include "sql/frontend/expr_walk.h"
#include "sql/plan/access_path.h"
#include "sql/rows/column_map.h"
#include "sql/select/subquery/decorrelation.h"
#include "sql/select/distinct.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/join/join_select.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/subquery/subquery_rewrite.h"

namespace orvanta::sql::select {

namespace {

using frontend::SelectStmt;

// A copy of the expression bound without a row: does a subquery read the
// sources?
Result<bool, SqlError> reads_sources(const BindingContext& context, const Expr& expr) {
  if (!frontend::contains_subquery(expr)) return false;
  Expr copy = expr;
  const OuterColumns outer = ORV_TRY(bind_outer_columns(context, copy, std::nullopt));
  return outer.has_value();
}

// Loops poll before rows 0, 256, 512, ...
Result<void, SqlError> poll_rows(const BindingContext& context, std::size_t i) {
  if (poll_due(i) && binding_cancelled(context)) return std::unexpected(cancelled_error());
  return {};
}

// Whether each row's select items are computed once, over exactly the rows
// the WHERE keeps: no grouping, aggregate or window call to evaluate them
// elsewhere, and no LIMIT or OFFSET that could leave some unevaluated.
bool batch_items_allowed(const SelectStmt& select) {
  if (!select.group_by.empty() || select.having || select.limit || select.offset) return false;
  for (const frontend::SelectItem& item : select.columns) {
    const frontend::SelectItem::Expression* e = item.expression();
    if (e != nullptr && frontend::contains_aggregate(e->expr, true)) return false;
  }
  for (const frontend::OrderByItem& o : select.order_by) {
    if (frontend::contains_aggregate(o.expr, true)) return false;
  }
  return true;
}

// A lazy subquery counts even if it reads no source column. That test comes first, so the
// expression is bound on a copy only when its answer is still open.
Result<bool, SqlError> needs_rows(const BindingContext& context, const Expr& expr) {
  if (!frontend::contains_subquery(expr)) return false;
  if (expr_has_lazy_subquery(expr)) return true;
  return reads_sources(context, expr);
}

}  // namespace

// The returned function refers to `env` and `ctes`, so both must outlive it.
SubqueryExecFn subquery_exec(const SelectEnv& env, const CteMap& ctes) {
  return [&env, &ctes](const SelectStmt& select) -> Result<NamedRelation, SqlError> {
    QueryResult result = ORV_TRY(execute_select(env, select, ctes));
    NamedRelation out;
    std::optional<std::vector<TableColumn>> from;
    if (select.from || select.from_subquery || select.from_json_table) {
      from = from_columns_of(env, ctes)(select);
    } else {
      // Without a FROM the column list is empty but present, so collations are still derived from
      // the select list; an absent list means the source columns could not be told.
      from.emplace();
    }
    if (from) out.collations = select_list_collations(select.columns, ColumnMap(*from));
    // When the derived collations do not line up with the result's columns, all of them fall back
    // to Binary, so no collation lands on the wrong column.
    if (out.collations.size() != result.columns.size()) out.collations.assign(result.columns.size(), Collation::Binary);
    out.columns = std::move(result.columns);
    out.rows = std::move(result.rows);
    return out;
  };
}

// Stops at the first clause that needs rows, so a binding error in a later clause is not met here.
// LIMIT and OFFSET are not asked, since they see no row.
Result<bool, SqlError> select_has_correlated_subquery(const BindingContext& context, const SelectStmt& select) {
  for (const frontend::SelectItem& item : select.columns) {
    const frontend::SelectItem::Expression* e = item.expression();
    if (e != nullptr && ORV_TRY(needs_rows(context, e->expr))) return true;
  }
  if (select.where_clause && ORV_TRY(needs_rows(context, *select.where_clause))) return true;
  for (const Expr& g : select.group_by) {
    if (ORV_TRY(needs_rows(context, g))) return true;
  }
  if (select.having && ORV_TRY(needs_rows(context, *select.having))) return true;
  for (const frontend::OrderByItem& o : select.order_by) {
    if (ORV_TRY(needs_rows(context, o.expr))) return true;
  }
  for (const frontend::JoinClause& join : select.joins) {
    if (join.on_clause && ORV_TRY(needs_rows(context, *join.on_clause))) return true;
  }
  return false;
}

// Returns the ascending positions of the columns to decode, or nothing when all are to be decoded.
// It starts from what the statement itself needs and adds what its subqueries read: with 5
// columns, a statement needing position 0 and a subquery reading position 3 give {0, 3}.
std::optional<std::vector<std::size_t>> correlated_columns_read(const BindingContext& context,
                                                                const SelectStmt& select,
                                                                std::span<const TableColumn> columns) {
  const ColumnMap map(columns);
  std::optional<std::vector<bool>> needed = join_needed_columns(select, map);
  if (!needed) return std::nullopt;
  bool placed = true;
  const auto add_outer = [&](const Expr& e) {
    if (!placed || !frontend::contains_subquery(e)) return;
    Expr copy = e.clone();
    // A binding error is left to apply_correlated, which reports it in its
    // own turn; here it only means every column is decoded.
    auto outer = bind_outer_columns(context, copy, std::nullopt);
    if (!outer) {
      placed = false;
      return;
    }
    for (std::size_t p : outer->value_or(std::vector<std::size_t>{})) {
      // A position beyond the columns known here cannot be marked, so the narrowing is given up as
      // a whole; `placed` never turns true again.
      if (p >= needed->size()) {
        placed = false;
        return;
      }
      (*needed)[p] = true;
    }
  };
  for (const frontend::SelectItem& item : select.columns) {
    if (const auto* e = item.expression()) add_outer(e->expr);
  }
  if (select.where_clause) add_outer(*select.where_clause);
  for (const Expr& g : select.group_by) add_outer(g);
  if (select.having) add_outer(*select.having);
  for (const frontend::OrderByItem& o : select.order_by) add_outer(o.expr);
  for (const frontend::JoinClause& join : select.joins) {
    if (join.on_clause) add_outer(*join.on_clause);
  }
  if (!placed) return std::nullopt;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < needed->size(); ++i) {
    if ((*needed)[i]) positions.push_back(i);
  }
  if (positions.size() == needed->size()) return std::nullopt;
  return positions;
}

// Each ON condition with a subquery ends in one of three ways: refused if it reads a source
// column, bound to slots in `lazy` if it must wait, or else run now and replaced by its result.
// The refusal is tested first, because binding would otherwise accept a lazy subquery that reads a
// joined row.
Result<void, SqlError> prepare_join_conditions(const BindingContext& context, std::vector<frontend::JoinClause>& joins,
                                               CorrelatedBinding& lazy, const SubqueryExecFn& exec) {
  for (frontend::JoinClause& join : joins) {
    if (!join.on_clause || !frontend::contains_subquery(*join.on_clause)) continue;
    if (ORV_TRY(reads_sources(context, *join.on_clause))) {
      return std::unexpected(SqlError(SqlError::Unsupported{"a subquery in a JOIN condition that reads a joined row"}));
    }
    if (expr_has_lazy_subquery(*join.on_clause)) {
      ORV_CHECK(lazy.bind(*join.on_clause));
      continue;
    }
    join.on_clause = ORV_TRY(rewrite_expr(*join.on_clause, rewrite_through(exec)));
  }
  return {};
}

namespace {

// apply_correlated's plan of a statement: its WHERE conjuncts split into
// those answered by key tables, those without slots and those with; select
// items answered for all rows at once; every other clause bound to slots.
struct CorrelatedPlan {
  SelectStmt select;  // WHERE: the correlated conjuncts; items and clauses bound
  // Optional so that it can be built again with a larger width once the batch items are known.
  std::optional<CorrelatedBinding> binding;
  std::vector<Expr> plain;
  std::vector<DecorrelatedConjunct> keyed;
  std::vector<DecorrelatedConjunct> batch;
  std::size_t wide = 0;              // the row's columns and the batch items
  std::size_t where_slots = 0;       // slots the WHERE took (the first ones after a join's)
  std::size_t joined_slots = 0;      // slots a join condition already holds
};

// Takes the statement by value and rewrites that copy. The steps are ordered by numbering: WHERE
// conjuncts, then batch items, then the slots of the other clauses. Each subquery occurrence bound
// takes a slot of its own, so the same text in the select list and in ORDER BY gives two.
Result<CorrelatedPlan, SqlError> plan_correlated(const BindingContext& context, const SubqueryExecFn& exec,
                                                 SelectStmt select, std::span<const TableColumn> columns,
                                                 std::vector<CorrelatedItem> items) {
  const std::size_t width = columns.size();
  CorrelatedPlan out;
  // Read before `items` is moved into the binding on the next line.
  out.joined_slots = items.size();
  out.binding.emplace(context, width, std::move(items));
  std::vector<Expr> correlated;
  if (select.where_clause) {
    for (const Expr* conjunct : plan::split_conjuncts(*select.where_clause)) {
      if (std::optional<DecorrelatedConjunct> plan = plan_decorrelated(context, *conjunct, columns)) {
        out.keyed.push_back(std::move(*plan));
        continue;
      }
      Expr bound = *conjunct;
      // Whether the binding grew tells the two kinds apart: in `a > 1 AND EXISTS (...)` the first
      // conjunct takes no slot and is plain, while the second, if no key table serves it, takes
      // one and stays in the WHERE.
      const std::size_t before = out.binding->size();
      ORV_CHECK(out.binding->bind(bound));
      (out.binding->size() == before ? out.plain : correlated).push_back(std::move(bound));
    }
  }
  // Select items answered for all rows at once take the columns after the
  // row's own; the slots then follow them.
  if (correlated.empty() && out.joined_slots == 0 && batch_items_allowed(select)) {
    for (frontend::SelectItem& item : select.columns) {
      frontend::SelectItem::Expression* e = item.expression();
      if (e == nullptr) continue;
      std::optional<DecorrelatedConjunct> plan = plan_scalar_item(context, e->expr, columns);
      if (!plan) continue;
      // The output name has to be fixed before the expression is replaced, since it could not be
      // derived from a bare column reference afterwards.
      frontend::keep_output_name(*e);
      e->expr = Expr::InputRef{width + out.batch.size(), std::nullopt};
      out.batch.push_back(std::move(*plan));
    }
    // The binding can be replaced here because it holds no items: no join slots came in and no
    // conjunct took one. With 4 columns and 2 batch items, the batch values sit at 4 and 5 and the
    // first slot is 6.
    if (!out.batch.empty()) out.binding.emplace(context, width + out.batch.size());
  }
  out.wide = width + out.batch.size();
  // Must be taken before the select items are bound. The count includes slots handed in by a join;
  // fold_correlated hands in none, and compares this with the final size to see whether other
  // clauses took slots.
  out.where_slots = out.binding->size();
  select.where_clause = conjoin(std::move(correlated));
  for (frontend::SelectItem& item : select.columns) {
    frontend::SelectItem::Expression* e = item.expression();
    if (e == nullptr) continue;
    std::string before = e->expr.to_sql();
    const std::uint32_t answer = frontend::output_answer_from(*e);
    const std::size_t count = out.binding->size();
    ORV_CHECK(out.binding->bind(e->expr));
    // The text and answer source saved before binding keep the column's heading as written; an
    // item that took no slot or has an alias is left alone.
    if (out.binding->size() > count && !e->alias) {
      e->alias = std::move(before);
      e->answer_from = answer;
    }
  }
  for (Expr& g : select.group_by) ORV_CHECK(out.binding->bind(g));
  if (select.having) ORV_CHECK(out.binding->bind(*select.having));
  for (frontend::OrderByItem& o : select.order_by) ORV_CHECK(out.binding->bind(o.expr));
  // LIMIT and OFFSET see no row: their subqueries run once.
  if (select.limit) select.limit = ORV_TRY(rewrite_expr(*select.limit, rewrite_through(exec)));
  if (select.offset) select.offset = ORV_TRY(rewrite_expr(*select.offset, rewrite_through(exec)));
  out.select = std::move(select);
  return out;
}

// The steps of fold_correlated, each row in scan order: the conjuncts
// without slots (step 0), the WHERE with slots (1), the fold (2). Each step
// keeps its first error and the steps after the earliest failed one stop,
// so the error is the one the collected road meets first.
class CorrelatedFoldSink final : public plan::RowSink {
 public:
  // `scope_` points at `map_`, so `map_` must be declared, and thereby initialized, before it.
  CorrelatedFoldSink(const BindingContext& context, const Expr* plain, const PipelineInput& input,
                     std::size_t width, GroupFold& fold)
      : context_(context), plain_(plain), input_(input), map_(input.input_columns),
        scope_(make_eval_scope(input.context, &map_)), width_(width), fold_(fold) {}

  // Returns true even after a step failed, because a later row may still fail an earlier step. If
  // row 3 fails in the fold and row 9 in a plain conjunct, the plain conjunct's error is reported,
  // as it would be if each step ran over all rows in turn. Only cancellation ends the scan from
  // here.
  Result<bool, SqlError> row(Row& row) override {
    ORV_CHECK(poll_rows(context_, seen_++));
    // Adds the cells for the slots, then points the scope at the row in its full width.
    row.resize(width_);
    scope_.row = row;
    if (plain_ != nullptr) {
      auto v = eval::eval_expr_in_context(*plain_, eval::EvalEnv{scope_, nullptr});
      if (!v) return fail(0, std::move(v.error()));
      if (!row_condition_holds(*v)) return true;
    }
    // Once step 0 or 1 has failed, later rows are only tested against the plain conjuncts, the one
    // step whose error could still take precedence.
    if (failed_ <= 1) return true;
    if (const auto& where = input_.select->where_clause) {
      auto v = eval::eval_expr_in_context(*where, eval::EvalEnv{scope_, input_.context.resolver});
      if (!v) return fail(1, std::move(v.error()));
      if (!row_condition_holds(*v)) return true;
    }
    if (failed_ <= 2) return true;
    if (auto taken = fold_.row(row); !taken) return fail(2, std::move(taken.error()));
    return true;
  }

  std::optional<SqlError> error() const {
    // `failed_` starts at SIZE_MAX, beyond the array, which stands for no failure.
    if (failed_ < errors_.size()) return errors_[failed_];
    return std::nullopt;
  }

 private:
  bool fail(std::size_t step, SqlError error) {
    if (!errors_[step]) errors_[step] = std::move(error);
    failed_ = std::min(failed_, step);
    return true;
  }

  const BindingContext& context_;
  const Expr* plain_;
  const PipelineInput& input_;
  ColumnMap map_;
  eval::EvalScope scope_;
  std::size_t width_;
  GroupFold& fold_;
  std::size_t seen_ = 0;
  std::array<std::optional<SqlError>, 3> errors_;
  std::size_t failed_ = SIZE_MAX;
};

}  // namespace

Result<QueryResult, SqlError> apply_correlated(const BindingContext& context, const SubqueryExecFn& exec,
                                               SelectStmt select, std::vector<Row> rows,
                                               std::span<const TableColumn> columns, const SelectContext& settings,
                                               std::vector<CorrelatedItem> items) {
  CorrelatedPlan plan = ORV_TRY(plan_correlated(context, exec, std::move(select), columns, std::move(items)));
  const std::size_t wide = plan.wide;
  // The plain conjuncts run first, on rows of their original width and without a resolver, so that
  // key tables, batch items and slots deal only with the rows that remain.
  if (std::optional<Expr> filter = conjoin(std::move(plan.plain))) {
    const ColumnMap map(columns);
    eval::EvalScope scope = make_eval_scope(settings, &map);
    std::vector<Row> kept;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ORV_CHECK(poll_rows(context, i));
      scope.row = rows[i];
      const Value v = ORV_TRY(eval::eval_expr_in_context(*filter, eval::EvalEnv{scope, nullptr}));
      if (row_condition_holds(v)) kept.push_back(std::move(rows[i]));
    }
    rows = std::move(kept);
  }
  if (!plan.keyed.empty()) {
    rows = ORV_TRY(filter_decorrelated(context, exec, plan.keyed, std::move(rows), columns, settings));
  }
  // Has to follow the filters and come before the slot cells are added: the batch values belong
  // directly after the row's own columns.
  ORV_CHECK(append_scalar_items(context, exec, plan.batch, rows));

  std::vector<CorrelatedItem> slots = plan.binding->take_items();
  PipelineInput input;
  input.input_columns = columns;
  // The input points into `plan`, which must stay in place until the pipeline returns.
  input.select = &plan.select;
  input.row_width = wide;
  input.context = settings;
  if (slots.empty()) return run_select_pipeline(std::move(rows), input);

  bool any_volatile = false;
  for (CorrelatedItem& item : slots) {
    if (!item.is_volatile) continue;
    any_volatile = true;
    // Sized after filtering, one entry per remaining row and one more for the empty group, to
    // match the identities numbered below.
    item.values.assign(rows.size() + 1, std::nullopt);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ORV_CHECK(poll_rows(context, i));
    // The layout is columns, batch values, slot cells, then the identity if any slot is volatile.
    // With 4 columns, 1 batch item and 2 slots, the slots are 5 and 6, the identity is at 7 and
    // the row width is 8. The identity is stored in the row so that it stays with it wherever the
    // row moves.
    rows[i].resize(wide + slots.size());
    if (any_volatile) rows[i].push_back(Value::integer(static_cast<std::int64_t>(i)));
  }
  const std::optional<std::size_t> identity =
      any_volatile ? std::optional<std::size_t>(wide + slots.size()) : std::nullopt;
  CorrelatedResolver resolver(context, slots, wide, identity, exec);
  input.row_width = wide + slots.size() + (any_volatile ? 1 : 0);
  input.context.resolver = &resolver;
  return run_select_pipeline(std::move(rows), input);
}

// An empty result means the statement is not served and `scan` has not been called, so the caller
// can still take another road. Errors met while planning are returned as errors.
Result<std::optional<QueryResult>, SqlError> fold_correlated(const BindingContext& context,
                                                             const SubqueryExecFn& exec, const SelectStmt& select,
                                                             std::span<const TableColumn> columns,
                                                             const SelectContext& settings, const RowScan& scan) {
  if (!row_folding_enabled() || choose_pipeline_road(select) != PipelineRoad::Aggregate) return std::nullopt;
  // Tested before planning, which would already run the subqueries of LIMIT and OFFSET.
  if (select.limit || select.offset) return std::nullopt;
  CorrelatedPlan plan = ORV_TRY(plan_correlated(context, exec, select, columns, {}));
  // Served: slots in the WHERE alone, none volatile, no key tables, no
  // batch items (which read all rows at once).
  if (!plan.keyed.empty() || !plan.batch.empty() || plan.binding->size() != plan.where_slots ||
      plan.where_slots == 0) {
    return std::nullopt;
  }
  std::vector<CorrelatedItem> slots = plan.binding->take_items();
  for (const CorrelatedItem& item : slots) {
    // A volatile slot needs a stored value per row identity, and rows folded from a scan carry
    // none.
    if (item.is_volatile) return std::nullopt;
  }
  const std::size_t width = columns.size() + slots.size();
  CorrelatedResolver resolver(context, slots, columns.size(), std::nullopt, exec);
  PipelineInput input;
  input.input_columns = columns;
  input.select = &plan.select;
  input.row_width = width;
  input.context = settings;
  input.context.resolver = &resolver;
  // The sink tests the WHERE itself and passes on only the rows that satisfy it.
  input.where_applied = true;
  const std::unique_ptr<GroupFold> fold = GroupFold::prepare(input);
  if (!fold) return std::nullopt;
  // The sink keeps a pointer to this expression, so it must live until the scan is done.
  const std::optional<Expr> plain = conjoin(std::move(plan.plain));
  CorrelatedFoldSink sink(context, plain ? &*plain : nullptr, input, width, *fold);
  // An error returned by the scan itself, cancellation included, comes before any error the sink
  // recorded.
  ORV_CHECK(scan(sink));
  if (std::optional<SqlError> error = sink.error()) return std::unexpected(std::move(*error));
  return std::optional<QueryResult>(ORV_TRY(fold->finish()));
}

}  // namespace orvanta::sql::select
