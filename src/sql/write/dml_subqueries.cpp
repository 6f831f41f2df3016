#include "sql/write/dml_subqueries.h"

#include <optional>
#include <utility>

#include "sql/eval/eval_context.h"
#include "sql/frontend/expr_walk.h"
#include "sql/select/correlated_select.h"
#include "sql/select/select_context.h"
#include "sql/select/subquery_rewrite.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

bool holds_subquery(const Expr& expr) { return frontend::contains_subquery(expr); }

DmlSubqueries::DmlSubqueries(WriteTxn& txn, const catalog::Catalog& catalog, const TableSchema& schema,
                             std::string_view written_name)
    : schema_(schema),
      source_(txn),
      env_{source_, catalog, select::TxnForm::Write, nullptr, txn.cancel_token},
      scope_(select::new_table_scope(schema.name, std::optional<std::string>(std::string(written_name)),
                                     schema.columns)),
      binding_{catalog, nullptr, scope_, nullptr, txn.cancel_token},
      exec_(select::subquery_exec(env_, no_ctes_)) {}

Result<Expr, SqlError> DmlSubqueries::run_once(const Expr& expr) {
  if (!holds_subquery(expr) || select::expr_has_lazy_subquery(expr)) return expr;
  const select::ExprRewriteFn rewrite =
      [this](const frontend::SelectStmt& query) -> Result<std::optional<select::NamedRelation>, SqlError> {
    // Bound without a row, the copy only tells whether the target is read.
    Expr probe = Expr::ScalarSubquery{frontend::boxed(query)};
    const select::OuterColumns outer = ORV_TRY(select::bind_outer_columns(binding_, probe, std::nullopt));
    if (outer) return std::optional<select::NamedRelation>();
    return std::optional<select::NamedRelation>(ORV_TRY(exec_(query)));
  };
  return select::rewrite_expr(expr, rewrite);
}

Result<Value, SqlError> DmlSubqueries::eval_row(const Expr& expr, std::span<const Value> row) {
  eval::EvalScope scope;
  scope.columns = &schema_.column_map();
  scope.row = row;
  return select::eval_with_subqueries(expr, binding_, exec_, scope);
}

Result<void, SqlError> DmlSubqueries::filter_per_row(const Expr& where, UpdateTargets& targets) {
  UpdateTargets all = std::move(targets);
  targets.clear();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (select::poll_due(i) && select::binding_cancelled(binding_)) return std::unexpected(cancelled_error());
    const Value truth = ORV_TRY(eval_row(where, all[i].row));
    if (where_selects(truth)) targets.push_back(std::move(all[i]));
  }
  if (select::binding_cancelled(binding_)) return std::unexpected(cancelled_error());
  return {};
}

}  // namespace orvanta::sql::write
