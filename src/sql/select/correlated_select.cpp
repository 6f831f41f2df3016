#include "sql/select/correlated_select.h"

#include "sql/select/join_select.h"

#include <utility>

#include "sql/eval/eval_context.h"
#include "sql/frontend/expr_walk.h"
#include "sql/plan/access_path.h"
#include "sql/rows/column_map.h"
#include "sql/select/decorrelation.h"
#include "sql/select/distinct.h"
#include "sql/select/join_select.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/subquery_rewrite.h"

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

Result<bool, SqlError> needs_rows(const BindingContext& context, const Expr& expr) {
  if (!frontend::contains_subquery(expr)) return false;
  if (expr_has_lazy_subquery(expr)) return true;
  return reads_sources(context, expr);
}

}  // namespace

SubqueryExecFn subquery_exec(const SelectEnv& env, const CteMap& ctes) {
  return [&env, &ctes](const SelectStmt& select) -> Result<NamedRelation, SqlError> {
    QueryResult result = ORV_TRY(execute_select(env, select, ctes));
    NamedRelation out;
    std::optional<std::vector<TableColumn>> from;
    if (select.from || select.from_subquery || select.from_json_table) {
      from = from_columns_of(env, ctes)(select);
    } else {
      from.emplace();
    }
    if (from) out.collations = select_list_collations(select.columns, ColumnMap(*from));
    if (out.collations.size() != result.columns.size()) out.collations.assign(result.columns.size(), Collation::Binary);
    out.columns = std::move(result.columns);
    out.rows = std::move(result.rows);
    return out;
  };
}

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

Result<QueryResult, SqlError> apply_correlated(const BindingContext& context, const SubqueryExecFn& exec,
                                               SelectStmt select, std::vector<Row> rows,
                                               std::span<const TableColumn> columns, const SelectContext& settings,
                                               std::vector<CorrelatedItem> items) {
  const std::size_t width = columns.size();
  const bool joined_slots = !items.empty();
  std::optional<CorrelatedBinding> binding;
  binding.emplace(context, width, std::move(items));
  std::vector<Expr> plain;
  std::vector<Expr> correlated;
  std::vector<DecorrelatedConjunct> keyed;
  if (select.where_clause) {
    for (const Expr* conjunct : plan::split_conjuncts(*select.where_clause)) {
      if (std::optional<DecorrelatedConjunct> plan = plan_decorrelated(context, *conjunct, columns)) {
        keyed.push_back(std::move(*plan));
        continue;
      }
      Expr bound = *conjunct;
      const std::size_t before = binding->size();
      ORV_CHECK(binding->bind(bound));
      (binding->size() == before ? plain : correlated).push_back(std::move(bound));
    }
  }
  // Select items answered for all rows at once take the columns after the
  // row's own; the slots then follow them.
  std::vector<DecorrelatedConjunct> batch;
  if (correlated.empty() && !joined_slots && batch_items_allowed(select)) {
    for (frontend::SelectItem& item : select.columns) {
      frontend::SelectItem::Expression* e = item.expression();
      if (e == nullptr) continue;
      std::optional<DecorrelatedConjunct> plan = plan_scalar_item(context, e->expr, columns);
      if (!plan) continue;
      if (!e->alias) e->alias = e->expr.to_sql();
      e->expr = Expr::InputRef{width + batch.size(), std::nullopt};
      batch.push_back(std::move(*plan));
    }
    if (!batch.empty()) binding.emplace(context, width + batch.size());
  }
  const std::size_t wide = width + batch.size();
  select.where_clause = conjoin(std::move(correlated));
  for (frontend::SelectItem& item : select.columns) {
    frontend::SelectItem::Expression* e = item.expression();
    if (e == nullptr) continue;
    std::string before = e->expr.to_sql();
    const std::size_t count = binding->size();
    ORV_CHECK(binding->bind(e->expr));
    if (binding->size() > count && !e->alias) e->alias = std::move(before);
  }
  for (Expr& g : select.group_by) ORV_CHECK(binding->bind(g));
  if (select.having) ORV_CHECK(binding->bind(*select.having));
  for (frontend::OrderByItem& o : select.order_by) ORV_CHECK(binding->bind(o.expr));
  // LIMIT and OFFSET see no row: their subqueries run once.
  if (select.limit) select.limit = ORV_TRY(rewrite_expr(*select.limit, rewrite_through(exec)));
  if (select.offset) select.offset = ORV_TRY(rewrite_expr(*select.offset, rewrite_through(exec)));

  if (std::optional<Expr> filter = conjoin(std::move(plain))) {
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
  if (!keyed.empty()) rows = ORV_TRY(filter_decorrelated(context, exec, keyed, std::move(rows), columns, settings));
  ORV_CHECK(append_scalar_items(context, exec, batch, rows));

  std::vector<CorrelatedItem> slots = binding->take_items();
  PipelineInput input;
  input.input_columns = columns;
  input.select = &select;
  input.row_width = wide;
  input.context = settings;
  if (slots.empty()) return run_select_pipeline(std::move(rows), input);

  bool any_volatile = false;
  for (CorrelatedItem& item : slots) {
    if (!item.is_volatile) continue;
    any_volatile = true;
    item.values.assign(rows.size() + 1, std::nullopt);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ORV_CHECK(poll_rows(context, i));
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

}  // namespace orvanta::sql::select
