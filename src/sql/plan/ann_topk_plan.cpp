/*
 * Decides whether a SELECT can be answered by an approximate nearest-neighbour index, and builds
 * the plan if it can. The checks run from the ORDER BY form to a matching index, the primary key,
 * the WHERE clause and then LIMIT and OFFSET, and a failed requirement gives an empty plan, not an
 * error. WHERE conjuncts are split into terms that the index can test by key and a residual that
 * keeps the rest. Terms become sets of encoded keys, and a term's position refers to the index's
 * filter-column list, not to the table's columns.
 */
#include "sql/plan/ann_topk_plan.h"

#include <algorithm>
#include <cmath>

#include "common/identifier.h"
#include "common/internal_error.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/query.h"
#include "sql/plan/plan_support.h"
#include "sql/plan/sort_limit.h"
#include "sql/plan/vector_topk_plan.h"
#include "sql/rows/column_map.h"
#include "sql/rows/key_encoding.h"

namespace orvanta::sql::plan {

namespace {

using frontend::BinaryOperator;

// 2^53: the largest magnitude at which every integer is an exact double.
constexpr double kExactIntegerLimit = 9007199254740992.0;

// `value` as a value of the column's type, or none when it does not match.
std::optional<Value> convert_filter_value(const Value& value, const TableColumn& column) {
  const DataType type = column.data_type;
  if (value.is_null()) return std::nullopt;
  if (value.is(type.tag())) {
    // Vectors of different lengths share one tag, so the tag match above is not enough. A
    // 3-element vector against a 4-element column is no match.
    if (type.tag() == TypeTag::Vector && value.as_vector().size() != type.dim()) return std::nullopt;
    return value;
  }
  if (type.tag() == TypeTag::Real && value.is(TypeTag::Integer)) {
    const std::int64_t i = value.as_integer();
    const double magnitude = std::fabs(static_cast<double>(i));
    if (magnitude > kExactIntegerLimit) return std::nullopt;
    return Value::real(static_cast<double>(i));
  }
  // An INTEGER column takes a real only when it is a whole number: 3.0 becomes 3, while 3.5 gives
  // none. The finite and magnitude tests also keep the cast below within the 64-bit range, outside
  // which its result would be undefined.
  if (type.tag() == TypeTag::Integer && value.is(TypeTag::Real)) {
    const double r = value.as_real();
    if (!std::isfinite(r) || std::fabs(r) > kExactIntegerLimit || std::trunc(r) != r) return std::nullopt;
    return Value::integer(static_cast<std::int64_t>(r));
  }
  return std::nullopt;
}

// The conjunct as a term, or none when it must stay residual.
std::optional<AnnFilterTerm> filter_term(const Expr& conjunct, std::span<const std::uint16_t> filter_columns,
                                         const TableSchema& table) {
  const Expr* column_ref = nullptr;
  std::vector<const Expr*> operands;
  if (const auto* op = conjunct.as<Expr::BinaryOp>()) {
    // The column has to be the left operand. For `5 = x` the left side is a literal,
    // column_ref_name finds no name in it, and the conjunct stays residual.
    if (op->op != BinaryOperator::Eq) return std::nullopt;
    column_ref = &*op->left;
    operands.push_back(&*op->right);
  } else if (const auto* in = conjunct.as<Expr::InList>()) {
    if (in->negated || in->list.empty()) return std::nullopt;
    column_ref = &*in->expr;
    for (const Expr& e : in->list) operands.push_back(&e);
  } else {
    return std::nullopt;
  }
  const auto name = column_ref_name(*column_ref);
  if (!name) return std::nullopt;
  const auto position = find_column(table, *name);
  if (!position) return std::nullopt;
  // The slot found here, not the table position, identifies the column from now on. With filter
  // columns {4, 2}, a test on table column 2 gives term position 1.
  const auto slot = std::find(filter_columns.begin(), filter_columns.end(), *position);
  if (slot == filter_columns.end()) return std::nullopt;

  const TableColumn& column = table.columns[*position];
  // The evaluator needs a scope even for constants, so it gets the table's column map and a row of
  // default values as wide as the table. Operands that are not constant are refused before
  // evaluation, so these placeholder values never decide a term.
  const std::vector<Value> no_row(table.columns.size());
  eval::EvalScope scope;
  scope.columns = &table.column_map();
  scope.row = no_row;
  const eval::EvalEnv env{scope};
  AnnFilterTerm term;
  term.position = static_cast<std::size_t>(slot - filter_columns.begin());
  for (const Expr* operand : operands) {
    if (!expr_is_constant(*operand)) return std::nullopt;
    auto value = eval::eval_expr_in_context(*operand, env);
    // An evaluation error does not stop planning. The conjunct goes to the residual unevaluated.
    if (!value) return std::nullopt;
    auto converted = convert_filter_value(*value, column);
    // One value that does not convert sends the whole conjunct to the residual. For `x IN (1,
    // NULL)` the term is given up, because pushing only the 1 would change the condition.
    if (!converted) return std::nullopt;
    term.values.push_back(std::move(*converted));
  }
  return term;
}

}  // namespace

const IndexSchema* find_ann_index(const TableSchema& table, std::uint8_t metric, std::size_t column) {
  for (const IndexSchema& index : table.indexes) {
    if (index.kind.tag != IndexKind::Tag::Ann || index.kind.parameter != metric) continue;
    if (index.columns.size() != 1) continue;
    const IndexKey::Column* key = index.columns[0].column();
    // A key part that is not a plain column yields a null pointer here, so an index over an
    // expression is passed over.
    if (key != nullptr && key->position == column) return &index;
  }
  return nullptr;
}

void split_ann_filters(const Expr& where, std::span<const std::uint16_t> filter_columns,
                       const TableSchema& table, std::vector<AnnFilterTerm>& terms,
                       std::vector<Expr>& residual) {
  // An explicit stack instead of recursion: AND chains come from user text
  // and may be long. Right sides are pushed first so conjuncts are met left
  // to right.
  std::vector<const Expr*> pending{&where};
  while (!pending.empty()) {
    const Expr* e = pending.back();
    pending.pop_back();
    // Only AND is taken apart. An OR is one conjunct, and filter_term refuses it, so it ends up in
    // the residual whole.
    if (const auto* op = e->as<Expr::BinaryOp>(); op != nullptr && op->op == BinaryOperator::And) {
      pending.push_back(&*op->right);
      pending.push_back(&*op->left);
      continue;
    }
    if (auto term = filter_term(*e, filter_columns, table)) {
      terms.push_back(std::move(*term));
    } else {
      residual.push_back(*e);
    }
  }
}

std::optional<Expr> conjoin_residuals(std::vector<Expr> residual) {
  if (residual.empty()) return std::nullopt;
  Expr out = std::move(residual[0]);
  for (std::size_t i = 1; i < residual.size(); ++i) {
    out = frontend::make_binary(std::move(out), BinaryOperator::And, std::move(residual[i]));
  }
  return out;
}

// Each term gives one set, in the same order, and terms on the same column are not merged. `x = 1
// AND x IN (1, 2)` gives two sets with the same position, one key in the first and two in the
// second.
std::vector<AnnFilterSet> build_ann_filter_sets(std::vector<AnnFilterTerm> terms,
                                                std::span<const std::uint16_t> filter_columns,
                                                const TableSchema& table) {
  std::vector<AnnFilterSet> out;
  out.reserve(terms.size());
  for (AnnFilterTerm& term : terms) {
    // Both lookups are checked in order, since the second test indexes filter_columns with the
    // position that the first has just bounded.
    if (term.position >= filter_columns.size() || filter_columns[term.position] >= table.columns.size()) {
      unreachable("ANN filter term outside the index's filter columns");
    }
    const std::size_t column = filter_columns[term.position];
    AnnFilterSet set;
    set.position = term.position;
    for (const Value& v : term.values) {
      KeyBuffer key;
      // The values were converted to the column's type, whose encoding
      // cannot fail; a value that did is left out of the admitted set.
      if (!encode_index_key_value(v, table.columns[column].collation, key)) continue;
      // Repeated values collapse, so `IN (5, 5)` leaves one key.
      set.keys.emplace(key.begin(), key.end());
    }
    out.push_back(std::move(set));
  }
  return out;
}

Result<std::optional<AnnTopkPlan>, SqlError> plan_ann_topk(const frontend::SelectStmt& select,
                                                           const TableSchema& table) {
  using Out = std::optional<AnnTopkPlan>;
  const auto order = ORV_TRY(recognize_vector_order_by(select, table));
  if (!order || !order->query) return Out();
  const auto metric = static_cast<std::uint8_t>(order->metric);
  const IndexSchema* index = find_ann_index(table, metric, order->column);
  if (index == nullptr) return Out();
  // The size test comes first, because the type test reads primary_key[0].
  if (table.primary_key.size() != 1 || table.columns[table.primary_key[0]].data_type.tag() != TypeTag::Integer) {
    return Out();
  }
  AnnTopkPlan plan;
  plan.filter_columns = index->ann_filter_cols;
  if (select.where_clause) {
    std::vector<AnnFilterTerm> terms;
    std::vector<Expr> residual;
    split_ann_filters(*select.where_clause, plan.filter_columns, table, terms, residual);
    // Without a pushed term the index would have nothing to filter by, so a WHERE clause that is
    // wholly residual gives no plan. A statement with no WHERE clause skips this block and keeps
    // empty constraints.
    if (terms.empty()) return Out();
    plan.constraints = build_ann_filter_sets(std::move(terms), plan.filter_columns, table);
    plan.residual = conjoin_residuals(std::move(residual));
  }
  // LIMIT must be present by this point, as it is dereferenced without a test. Negative values are
  // clamped to 0, which makes the later unsigned casts exact and sends `LIMIT -5` down the same
  // path as `LIMIT 0`.
  const std::int64_t limit = std::max<std::int64_t>(0, ORV_TRY(eval_integer_expr(*select.limit)));
  std::int64_t offset = 0;
  if (select.offset) offset = std::max<std::int64_t>(0, ORV_TRY(eval_integer_expr(*select.offset)));
  // This test follows the evaluation of OFFSET, so an error in OFFSET is reported even when LIMIT
  // is 0.
  if (limit <= 0) return Out();
  plan.query = std::move(*order->query);
  plan.column = order->column;
  plan.limit = static_cast<std::uint64_t>(limit);
  plan.offset = static_cast<std::uint64_t>(offset);
  plan.dimension = table.columns[order->column].data_type.dim();
  plan.metric = metric;
  return Out(std::move(plan));
}

}  // namespace orvanta::sql::plan
