/*
 * Moves subquery nodes out of an expression tree and computes their values for a row while the
 * evaluator runs. Binding comes first: a children-first walk turns each node into an item and
 * leaves an InputRef numbered by the row width plus the item's index. The resolver borrows that
 * same item list, turns a slot number back into an index, and looks for a value stored for the
 * row, then for a prepared expression, before it binds and executes anything. The items must
 * therefore keep the order binding gave them. eval_with_subqueries runs both phases for a single
 * row.
 */
#include "sql/select/subquery/correlated_items.h"

#include <bit>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/identifier.h"
#include "sql/frontend/expr_rewrite.h"
#include "sql/frontend/expr_walk.h"
#include "sql/rows/column_map.h"
#include "sql/select/distinct.h"
#include "sql/select/aggregate/group_by_select.h"
#include "sql/select/subquery/subquery_rewrite.h"
#include "sql/value/value_equals.h"
#include "sql/value/value_hash.h"

namespace orvanta::sql::select {

namespace {

using frontend::SelectStmt;
using Unit = Result<void, SqlError>;

bool calls_volatile(const Expr& e) {
  std::optional<std::string> found;
  frontend::contains_volatile_function(e, found);
  return found.has_value();
}

// A prepared expression has the outer values bound into it, so a cache hit must mean the very same
// values. INTEGER 1 and REAL 1.0 differ by tag, and 0.0 and -0.0 differ by bits, while a NaN
// matches a NaN of the same bits.
bool strictly_equal(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  if (a.is(TypeTag::Real)) return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
  // Element types matter inside arrays too; the display text shows them.
  if (a.is(TypeTag::Array)) return a.to_display() == b.to_display();
  return value_equals(a, b);
}

SqlError plan_error(std::string text) { return SqlError::Plan{std::move(text)}; }

// The collation of a one-column subquery's output, as far as its FROM table
// (a WITH relation or a base table) tells; Binary otherwise.
Collation output_collation(const BindingContext& context, const SelectStmt& query) {
  std::vector<TableColumn> columns;
  if (query.from && !query.from_subquery && !query.from_args && !query.from_json_table && query.joins.empty()) {
    const std::string name = ascii_lowercase(*query.from).to_string();
    // WITH relations are looked up before the catalog, so a WITH name hides a base table of the
    // same name.
    if (SharedRelation r = context.ctes ? find_relation(*context.ctes, name) : nullptr) {
      columns = relation_columns(*r);
    } else if (const TableSchema* t = context.catalog.lookup_table(name)) {
      columns = t->columns;
    }
  }
  const std::vector<Collation> out = select_list_collations(query.columns, ColumnMap(columns));
  return out.size() == 1 ? out[0] : Collation::Binary;
}

}  // namespace

// The callback holds `exec` by reference, so it must not outlive the function object it was made
// from.
ExprRewriteFn rewrite_through(const SubqueryExecFn& exec) {
  return [&exec](const SelectStmt& s) -> Result<std::optional<NamedRelation>, SqlError> {
    return std::optional<NamedRelation>(ORV_TRY(exec(s)));
  };
}

// Must agree with SlotKeyEqual: whatever that tells apart by tag or REAL bits is hashed from the
// same tag and bits, so equal keys always hash alike.
std::size_t SlotKeyHash::operator()(const std::vector<Value>& key) const noexcept {
  ValueHasher hasher(key.size());
  for (const Value& v : key) {
    hasher.write_u8(static_cast<std::uint8_t>(v.tag()));
    if (v.is(TypeTag::Real)) {
      hasher.write_u64(std::bit_cast<std::uint64_t>(v.as_real()));
    } else {
      v.hash(hasher);
    }
  }
  return hasher.finish();
}

bool SlotKeyEqual::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!strictly_equal(a[i], b[i])) return false;
  }
  return true;
}

// ---- Binding ----

Unit CorrelatedBinding::bind(Expr& e) {
  if (auto* in = e.as<Expr::InSubquery>()) {
    ORV_CHECK(bind(*in->expr));
  } else if (auto* q = e.as<Expr::Quantified>()) {
    ORV_CHECK(bind(*q->left));
    if (auto* array = std::get_if<Expr::Quantified::Array>(&q->right)) ORV_CHECK(bind(*array->expr));
  } else if (!e.is<Expr::Exists>() && !e.is<Expr::ScalarSubquery>()) {
    // The callback for nested SELECTs returns at once: a query's inside is not cut up here, it
    // runs as a whole with its node. Window specifications are walked by hand, including the
    // offsets of the frame's bounds.
    ORV_CHECK(frontend::rewrite_children(
        e, [this](Expr& child) { return bind(child); }, [](SelectStmt&) -> Unit { return {}; },
        [this](frontend::WindowSpec& w) -> Unit {
          for (Expr& p : w.partition_by) ORV_CHECK(bind(p));
          for (frontend::OrderByItem& o : w.order_by) ORV_CHECK(bind(o.expr));
          if (w.frame && w.frame->start.offset) ORV_CHECK(bind(*w.frame->start.offset));
          if (w.frame && w.frame->end.offset) ORV_CHECK(bind(*w.frame->end.offset));
          return {};
        }));
  }
  // The node goes last so that its left operand already holds slot references when it is moved
  // into an item. With width 3, `(SELECT a) IN (SELECT b)` gives slot 3 to the operand and slot 4
  // to the IN, whose left is then InputRef 3.
  return bind_node(e);
}

Unit CorrelatedBinding::bind_node(Expr& e) {
  // An aggregate has no value until the rows are grouped, so the left operand stays in the tree
  // and only the query becomes a slot. `sum(x) NOT IN (SELECT y ...)` turns into `sum(x) <> ALL
  // (slot)`.
  if (auto* in = e.as<Expr::InSubquery>(); in && in->expr->contains_aggregate(true)) {
    Expr slot = ORV_TRY(aggregate_slot(*in->subquery));
    Expr::Quantified q;
    q.left = frontend::boxed(std::move(*in->expr));
    q.op = in->negated ? frontend::BinaryOperator::NotEq : frontend::BinaryOperator::Eq;
    q.quantifier = in->negated ? frontend::Quantifier::All : frontend::Quantifier::Any;
    q.right = Expr::Quantified::Array{frontend::boxed(std::move(slot))};
    e = std::move(q);
    return {};
  }
  auto* q = e.as<Expr::Quantified>();
  auto* sub = q != nullptr ? std::get_if<Expr::Quantified::Subquery>(&q->right) : nullptr;
  if (sub != nullptr && q->left->contains_aggregate(true)) {
    Expr slot = ORV_TRY(aggregate_slot(*sub->query));
    q->right = Expr::Quantified::Array{frontend::boxed(std::move(slot))};
    return {};
  }
  if (!e.is<Expr::Exists>() && !e.is<Expr::ScalarSubquery>() && !e.is<Expr::InSubquery>() && sub == nullptr) {
    return {};
  }
  CorrelatedItem item;
  item.outer_refs = ORV_TRY(bind_outer_columns(context_, e, std::nullopt));
  const bool reads_outer = item.outer_refs.has_value();
  const bool node_volatile = calls_volatile(e);
  const Expr* left = nullptr;
  if (const auto* in = e.as<Expr::InSubquery>()) left = in->expr.get();
  if (q != nullptr) left = q->left.get();
  // A subquery that reads no outer column is prepared once under the empty key, even if it calls a
  // volatile function. One that reads the row and is volatile is prepared anew and its value kept
  // per row. A volatile left operand alone keeps the prepared subquery shared but still fixes one
  // value per row.
  item.cacheable = !reads_outer || !node_volatile;
  item.is_volatile = (left != nullptr && calls_volatile(*left)) || (reads_outer && node_volatile);
  item.expr = std::move(e);
  e = Expr::InputRef{width_ + items_.size(), std::nullopt};
  items_.push_back(std::move(item));
  return {};
}

Result<Expr, SqlError> CorrelatedBinding::aggregate_slot(const SelectStmt& query) {
  CorrelatedItem item;
  item.expr = Expr::ScalarSubquery{frontend::boxed(query)};
  // The outer columns are found on a copy, so the item keeps the query unbound; prepare binds it
  // to each row's values.
  Expr probe = item.expr;
  item.outer_refs = ORV_TRY(bind_outer_columns(context_, probe, std::nullopt));
  const bool reads_outer = item.outer_refs.has_value();
  item.is_volatile = reads_outer && calls_volatile(item.expr);
  item.cacheable = !item.is_volatile;
  item.aggregate_form = true;
  Expr slot = Expr::InputRef{width_ + items_.size(), output_collation(context_, query)};
  items_.push_back(std::move(item));
  return slot;
}

// ---- Answering ----

Result<std::optional<std::size_t>, SqlError> CorrelatedResolver::identity_of(const CorrelatedItem& item,
                                                                             std::span<const Value> row) const {
  // Rows without the identity column (a join's rows, before the slots are
  // appended) take no per-row reuse.
  if (!item.is_volatile || !identity_position_ || *identity_position_ >= row.size()) return std::nullopt;
  const Value& id = row[*identity_position_];
  std::size_t index = 0;
  // A null identity means the group over no rows, which owns the last entry: with 3 rows there are
  // 4 entries and null maps to index 3.
  if (id.is_null()) {
    if (item.values.empty()) return std::unexpected(plan_error("missing empty-group subquery slot"));
    index = item.values.size() - 1;
  } else if (id.is(TypeTag::Integer) && id.as_integer() >= 0) {
    index = static_cast<std::size_t>(id.as_integer());
  } else {
    return std::unexpected(plan_error("missing subquery row identity"));
  }
  if (index >= item.values.size()) return std::unexpected(plan_error("subquery row identity outside its statement"));
  return index;
}

// Binds the row's outer values into a copy and runs the subqueries, leaving an expression to
// evaluate. The aggregate form runs its query directly and packs the single column into an array
// constant; the column count is checked before the first cell of each row is taken.
Result<std::shared_ptr<const Expr>, SqlError> CorrelatedResolver::prepare(const CorrelatedItem& item,
                                                                         std::span<const Value> row) {
  Expr bound = item.expr;
  ORV_TRY(bind_outer_columns(context_, bound, row));
  if (!item.aggregate_form) return std::make_shared<const Expr>(ORV_TRY(rewrite_expr(bound, rewrite_through(exec_))));
  const auto* scalar = bound.as<Expr::ScalarSubquery>();
  if (scalar == nullptr) return std::unexpected(plan_error("array capture has no query"));
  NamedRelation result = ORV_TRY(exec_(*scalar->subquery));
  if (result.columns.size() != 1) return std::unexpected(SqlError(SqlError::SubqueryMultipleColumns{}));
  std::vector<Value> values;
  values.reserve(result.rows.size());
  for (Row& r : result.rows) values.push_back(std::move(r[0]));
  const Collation c = result.collations.empty() ? Collation::Binary : result.collations.front();
  return std::make_shared<const Expr>(Expr::BoundColumn{Value::array(std::move(values)), c});
}

Result<std::optional<Value>, SqlError> CorrelatedResolver::value_at(std::size_t slot, const eval::EvalScope& scope) {
  // An empty optional declines the slot. Testing the lower bound first keeps the unsigned
  // subtraction from wrapping.
  if (slot < first_slot_ || slot - first_slot_ >= items_.size()) return std::optional<Value>{};
  if (binding_cancelled(context_)) return std::unexpected(cancelled_error());
  CorrelatedItem& item = items_[slot - first_slot_];
  const std::optional<std::size_t> identity = ORV_TRY(identity_of(item, scope.row));
  if (identity && item.values[*identity]) return item.values[*identity];

  std::vector<Value> key;
  // The key lists the outer values in outer_refs order. Without outer references it stays empty,
  // so every row shares one prepared expression.
  if (item.outer_refs) {
    key.reserve(item.outer_refs->size());
    for (std::size_t p : *item.outer_refs) {
      if (p >= scope.row.size()) {
        return std::unexpected(plan_error(fmt::format("captured input slot {} is outside the row", p)));
      }
      key.push_back(scope.row[p]);
    }
  }
  std::shared_ptr<const Expr> prepared;
  if (item.cacheable) {
    if (auto hit = item.cache.find(key); hit != item.cache.end()) prepared = hit->second;
  }
  if (!prepared) {
    prepared = ORV_TRY(prepare(item, scope.row));
    if (item.cacheable) {
      // Keys that never repeat (a row's own key) would keep one prepared
      // expression per row: past the bound the cache starts again, which
      // costs preparing again, never a different value.
      constexpr std::size_t kMaxPreparedKeys = 65536;
      if (item.cache.size() >= kMaxPreparedKeys) item.cache.clear();
      item.cache.insert_or_assign(std::move(key), prepared);
    }
  }
  // Evaluated again even on a cache hit, because the left operand may differ between rows with
  // equal keys. Passing `this` lets slot references inside the item be answered as well.
  Value v = ORV_TRY(eval::eval_expr_in_context(*prepared, eval::EvalEnv{scope, this}));
  if (identity) item.values[*identity] = v;
  return std::optional<Value>(std::move(v));
}

Result<Value, SqlError> eval_with_subqueries(const Expr& expr, const BindingContext& context,
                                             const SubqueryExecFn& exec, const eval::EvalScope& scope) {
  if (!frontend::contains_subquery(expr)) return eval::eval_expr_in_context(expr, eval::EvalEnv{scope, nullptr});
  const std::size_t width = scope.row.size();
  CorrelatedBinding binding(context, width);
  Expr bound = expr;
  ORV_CHECK(binding.bind(bound));
  std::vector<CorrelatedItem> items = binding.take_items();
  // The resolver refers to `items`, so the vector has to stay alive and unresized during
  // evaluation. No identity is given, so a volatile slot read twice is evaluated twice.
  CorrelatedResolver resolver(context, items, width, std::nullopt, exec);
  return eval::eval_expr_in_context(bound, eval::EvalEnv{scope, &resolver});
}

}  // namespace orvanta::sql::select
