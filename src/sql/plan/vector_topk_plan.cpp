/*
 * Decides whether a SELECT is a nearest-vector query over one table and, if so, builds its exact
 * top-k plan. Both public planners pass through recognize_form, which looks only at the
 * statement's shape and the column's type, and end in exact_plan, which evaluates LIMIT and
 * OFFSET. They differ in the query vector: plan_vector_topk_shape also evaluates it and checks its
 * length, while plan_exact_vector_topk leaves it alone. An empty optional means the form does not
 * apply; an error ends the planning.
 */
#include "sql/plan/vector_topk_plan.h"

#include <algorithm>
#include <string>

#include "common/identifier.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/plan/sort_limit.h"
#include "sql/rows/column_map.h"

namespace orvanta::sql::plan {

namespace {

using frontend::BinaryOperator;

std::optional<VectorOrderMetric> vector_metric(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::VectorL2: return VectorOrderMetric::L2;
    case BinaryOperator::VectorInner: return VectorOrderMetric::Inner;
    case BinaryOperator::VectorCosine: return VectorOrderMetric::Cosine;
    default: return std::nullopt;
  }
}

bool item_has_aggregate_or_window(const frontend::SelectItem& item) {
  const auto* e = item.expression();
  return e != nullptr && frontend::contains_aggregate(e->expr, true);
}

// The statement form, the operator and the column; none: not applicable.
std::optional<VectorOrderBy> recognize_form(const frontend::SelectStmt& s,
                                            const TableSchema& table,
                                            const Expr::BinaryOp*& op_out) {
  if (s.order_by.size() != 1 || !s.limit || !s.group_by.empty() || s.having ||
      !s.joins.empty() || s.distinct) {
    return std::nullopt;
  }
  const frontend::OrderByItem& item = s.order_by[0];
  if (item.descending || item.output_ordinal || item.output_name) return std::nullopt;
  if (std::any_of(s.columns.begin(), s.columns.end(), item_has_aggregate_or_window)) {
    return std::nullopt;
  }
  const auto* op = item.expr.as<Expr::BinaryOp>();
  if (op == nullptr) return std::nullopt;
  const auto metric = vector_metric(op->op);
  if (!metric) return std::nullopt;
  // Only the left operand is tried as the column, so an expression with the constant on the left
  // and the column on the right is not recognised.
  const auto* column = op->left->as<Expr::Column>();
  if (column == nullptr) return std::nullopt;
  const LoweredName wanted = ascii_lowercase(column->name);
  for (const TableColumn& c : table.columns) {
    if (ascii_lowercase(c.name).view() != wanted.view()) continue;
    // The first column whose name matches without regard to ASCII case settles the answer; one of
    // another type ends the search.
    if (c.data_type.tag() != TypeTag::Vector) return std::nullopt;
    // Set only on success and pointing into the statement, so a caller may dereference it only
    // after a non-empty result.
    op_out = op;
    VectorOrderBy out;
    out.metric = *metric;
    out.column = c.position;
    return out;
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<VectorOrderBy>, SqlError> recognize_vector_order_by(
    const frontend::SelectStmt& select, const TableSchema& table) {
  const Expr::BinaryOp* op = nullptr;
  std::optional<VectorOrderBy> found = recognize_form(select, table, op);
  if (!found) return found;
  // The query vector, evaluated once without a row (its columns read NULL):
  // an expression that needs one (or fails) leaves the right operand to the
  // per-row evaluation.
  const std::vector<Value> no_row(table.columns.size());
  eval::EvalScope scope;
  scope.columns = &table.column_map();
  scope.row = no_row;
  const eval::EvalEnv env{scope};
  auto query = eval::eval_expr_in_context(*op->right, env);
  // A failed evaluation is not reported here: the form still counts as recognised, with query left
  // empty. A NULL or other non-vector result takes the same way.
  if (!query || !query->is(TypeTag::Vector)) return found;
  const std::size_t dim = table.columns[found->column].data_type.dim();
  const std::vector<float>& q = query->as_vector();
  // A constant of 3 elements against a column of dimension 4 is an error rather than a form that
  // does not apply.
  if (q.size() != dim) {
    return std::unexpected(invalid_value("ANN query vector dim " + std::to_string(q.size()) +
                                         " does not match column dim " + std::to_string(dim)));
  }
  found->query = q;
  return found;
}

namespace {

// The exact plan of a statement already known to have the recognised form.
Result<std::optional<VectorTopkPlan>, SqlError> exact_plan(const frontend::SelectStmt& select) {
  const std::int64_t limit = std::max<std::int64_t>(0, ORV_TRY(eval_integer_expr(*select.limit)));
  std::int64_t offset = 0;
  if (select.offset) offset = std::max<std::int64_t>(0, ORV_TRY(eval_integer_expr(*select.offset)));
  // LIMIT -5 was clamped to 0 and ends here too. The test follows the OFFSET evaluation, so a bad
  // OFFSET is an error even with LIMIT 0. Past this point the limit is at least 1.
  if (limit <= 0) return std::optional<VectorTopkPlan>();
  VectorTopkPlan plan;
  plan.distance = &select.order_by[0].expr;
  plan.filter = select.where_clause ? &*select.where_clause : nullptr;
  plan.limit = static_cast<std::uint64_t>(limit);
  plan.offset = static_cast<std::uint64_t>(offset);
  // Without an explicit NULLS choice, NULL distances come first; the order is always ascending
  // here, as recognize_form turns descending items away.
  plan.nulls_first = select.order_by[0].nulls_first.value_or(true);
  return std::optional<VectorTopkPlan>(plan);
}

}  // namespace

Result<std::optional<VectorTopkPlan>, SqlError> plan_exact_vector_topk(
    const frontend::SelectStmt& select, const TableSchema& table) {
  // Filled by recognize_form but not read here, so a constant of the wrong length raises no error
  // on this path.
  const Expr::BinaryOp* op = nullptr;
  if (!recognize_form(select, table, op)) return std::optional<VectorTopkPlan>();
  return exact_plan(select);
}

Result<std::optional<VectorTopkPlan>, SqlError> plan_vector_topk_shape(
    const frontend::SelectStmt& select, const TableSchema& table) {
  // The recognition (with its dimension check) decides the form once.
  if (!ORV_TRY(recognize_vector_order_by(select, table))) return std::optional<VectorTopkPlan>();
  return exact_plan(select);
}

}  // namespace orvanta::sql::plan
