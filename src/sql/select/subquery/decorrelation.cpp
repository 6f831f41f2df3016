#include "sql/select/subquery/decorrelation.h"

#include <atomic>
#include <string>
#include <utility>

#include "common/identifier.h"
#include "common/internal_error.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/expr_rewrite.h"
#include "sql/frontend/expr_walk.h"
#include "sql/plan/access_path.h"
#include "sql/plan/index_probes.h"
#include "sql/rows/column_map.h"
#include "sql/select/aggregate/aggregate_function.h"
#include "sql/select/join/join_key_table.h"
#include "sql/select/join/keyed_probe.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/subquery/subquery_rewrite.h"

namespace orvanta::sql::select {

namespace {

using frontend::BinaryOperator;
using frontend::SelectStmt;

std::atomic<bool> g_enabled{true};
std::atomic<std::size_t> g_answered{0};

// The inner table as the subquery names it.
struct InnerTable {
  const TableSchema* schema = nullptr;
  std::string name;  // alias, else the table name; lower-cased
};

enum class Side : std::uint8_t { Inner, Outer };

struct ColumnRef {
  Side side = Side::Inner;
  std::size_t position = 0;
  Collation collation = Collation::Binary;
};

std::optional<std::size_t> inner_column(const InnerTable& inner, std::string_view name) {
  const auto& columns = inner.schema->columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name.size() == name.size() && eq_ignore_ascii_case(columns[i].name, name)) return i;
  }
  return std::nullopt;
}

ColumnRef inner_ref(const InnerTable& inner, std::size_t i) {
  return ColumnRef{Side::Inner, i, inner.schema->columns[i].collation};
}

// Where a column reference of the subquery's WHERE points: a bare name the
// inner table has is inner; a qualifier naming the inner table is inner;
// anything else must resolve among the outer sources. Unresolved or
// ambiguous: none, and the conjunct stays per row (which reports it).
// Without `inner` the reference stands in the outer query itself.
std::optional<ColumnRef> resolve_ref(const BindingContext& context, const InnerTable* inner, const Expr& e) {
  if (const auto* c = e.as<Expr::Column>()) {
    if (inner != nullptr) {
      if (auto i = inner_column(*inner, c->name)) return inner_ref(*inner, *i);
    }
    auto outer = find_source_column(context.sources, c->name);
    if (!outer || !*outer) return std::nullopt;
    return ColumnRef{Side::Outer, (*outer)->first, (*outer)->second};
  }
  if (const auto* q = e.as<Expr::QualifiedColumn>()) {
    if (inner != nullptr && q->table.size() == inner->name.size() && eq_ignore_ascii_case(q->table, inner->name)) {
      if (auto i = inner_column(*inner, q->column)) return inner_ref(*inner, *i);
      return std::nullopt;
    }
    auto outer = find_qualified_source_column(context.sources, q->table, q->column);
    if (!outer || !*outer) return std::nullopt;
    return ColumnRef{Side::Outer, (*outer)->first, (*outer)->second};
  }
  return std::nullopt;
}

// Rewrites every column reference of `e` into an InputRef over the outer row
// followed by the fetched inner row (inner columns from `inner_offset`),
// recording which sides it reads. False when something cannot be answered
// by the keyed road: an unresolved name, a subquery or a window call.
// Recursion follows the tree's height, which the parser caps.
struct RefRewrite {
  const BindingContext& context;
  const InnerTable* inner;  // null: the outer query's own scope
  std::size_t inner_offset = 0;
  bool reads_outer = false;
  bool reads_inner = false;

  bool run(Expr& e) {
    if (e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>()) {
      const std::optional<ColumnRef> ref = resolve_ref(context, inner, e);
      if (!ref) return false;
      (ref->side == Side::Outer ? reads_outer : reads_inner) = true;
      const std::size_t at = ref->side == Side::Outer ? ref->position : inner_offset + ref->position;
      e = Expr::InputRef{at, ref->collation};
      return true;
    }
    if (e.is<Expr::WindowFunction>()) return false;
    bool ok = true;
    const Result<void, SqlError> walked = frontend::rewrite_children(
        e, [&](Expr& child) -> Result<void, SqlError> { ok = ok && run(child); return {}; },
        [&](SelectStmt&) -> Result<void, SqlError> { ok = false; return {}; },
        [&](frontend::WindowSpec&) -> Result<void, SqlError> { ok = false; return {}; });
    return walked.has_value() && ok;
  }
};

bool has_volatile(const Expr& e) {
  std::optional<std::string> found;
  frontend::contains_volatile_function(e, found);
  return found.has_value();
}

// A plain one-table subquery: no join, grouping, ordering, limits or DISTINCT;
// its FROM a catalog table not hidden by a WITH name of the statement.
std::optional<InnerTable> plain_inner_table(const BindingContext& context, const SelectStmt& sub) {
  if (!sub.from || sub.from_subquery || sub.from_args || sub.from_json_table || !sub.joins.empty()) return std::nullopt;
  if (sub.distinct || !sub.order_by.empty() || sub.limit || sub.offset || !sub.group_by.empty() || sub.having) {
    return std::nullopt;
  }
  const LoweredName lowered = ascii_lowercase(*sub.from);
  if (context.ctes != nullptr && find_relation(*context.ctes, lowered.view())) return std::nullopt;
  if (context.catalog.lookup_view(*sub.from) != nullptr) return std::nullopt;
  const TableSchema* schema = context.catalog.lookup_table(lowered.view());
  if (schema == nullptr) return std::nullopt;
  return InnerTable{schema, ascii_lowercase(sub.from_alias ? *sub.from_alias : *sub.from).to_string()};
}

// The inner column an item names, looking through nothing else.
std::optional<ColumnRef> item_column(const BindingContext& context, const InnerTable& inner, const Expr& e) {
  std::optional<ColumnRef> ref = resolve_ref(context, &inner, e);
  if (!ref || ref->side != Side::Inner) return std::nullopt;
  return ref;
}

Expr inner_column_expr(const InnerTable& inner, std::size_t i) {
  return Expr::Column{ascii_lowercase(inner.schema->columns[i].name).to_string()};
}

// Splits the subquery's WHERE into keys (kept in `plan`), the local filter
// (into plan.fetch) and the residual (over outer ++ fetched row). False to
// decline.
bool split_where(const BindingContext& context, const InnerTable& inner, const SelectStmt& sub,
                 DecorrelatedConjunct& plan, std::vector<std::size_t>& inner_keys) {
  if (!sub.where_clause) return false;  // no key: not correlated through equalities
  std::vector<Expr> local;
  std::vector<Expr> residual;
  for (const Expr* conjunct : plan::split_conjuncts(*sub.where_clause)) {
    if (frontend::contains_subquery(*conjunct) || has_volatile(*conjunct) ||
        frontend::contains_aggregate(*conjunct, true)) {
      return false;
    }
    if (const auto* eq = conjunct->as<Expr::BinaryOp>(); eq != nullptr && eq->op == BinaryOperator::Eq) {
      const std::optional<ColumnRef> l = resolve_ref(context, &inner, *eq->left);
      const std::optional<ColumnRef> r = resolve_ref(context, &inner, *eq->right);
      if (l && r && l->side != r->side) {
        const ColumnRef& in = l->side == Side::Inner ? *l : *r;
        const ColumnRef& out = l->side == Side::Inner ? *r : *l;
        // Per row the pair compares under both columns' collations; the
        // table groups under one, so they must agree.
        if (in.collation != out.collation) return false;
        plan.outer_keys.push_back(out.position);
        plan.collations.push_back(in.collation);
        inner_keys.push_back(in.position);
        continue;
      }
    }
    RefRewrite probe{context, &inner, 0};
    Expr copy = *conjunct;
    if (!probe.run(copy)) return false;
    (probe.reads_outer ? residual : local).push_back(*conjunct);
  }
  if (plan.outer_keys.empty()) return false;
  plan.fetch.where_clause = conjoin(std::move(local));
  if (!residual.empty()) plan.residual = conjoin(std::move(residual));
  return true;
}

// The fetch statement's select list: keys, then `value`, then (with a
// residual) every inner column; the residual rewritten over it.
bool finish_fetch(const BindingContext& context, const InnerTable& inner, const SelectStmt& sub, std::size_t width,
                  DecorrelatedConjunct& plan, std::span<const std::size_t> inner_keys,
                  std::optional<std::size_t> value) {
  plan.fetch.from = sub.from;
  plan.fetch.from_alias = sub.from_alias;
  for (std::size_t k : inner_keys) {
    plan.fetch.columns.push_back(frontend::SelectItem{frontend::SelectItem::Expression{inner_column_expr(inner, k), {}}});
  }
  plan.value_offset = inner_keys.size();
  if (value) {
    plan.has_value = true;
    plan.fetch.columns.push_back(
        frontend::SelectItem{frontend::SelectItem::Expression{inner_column_expr(inner, *value), {}}});
  }
  plan.inner_offset = plan.value_offset + (value ? 1 : 0);
  if (plan.residual) {
    plan.fetch.columns.push_back(frontend::SelectItem{frontend::SelectItem::AllColumns{}});
    RefRewrite rewrite{context, &inner, width + plan.inner_offset};
    if (!rewrite.run(*plan.residual)) return false;
  }
  return true;
}

// EXISTS reads no item: literals and inner columns only, so that no item
// could fail or aggregate.
bool exists_items_are_inert(const BindingContext& context, const InnerTable& inner, const SelectStmt& sub) {
  for (const frontend::SelectItem& item : sub.columns) {
    const frontend::SelectItem::Expression* e = item.expression();
    if (e == nullptr) {
      if (!std::holds_alternative<frontend::SelectItem::AllColumns>(item.item)) return false;
      continue;
    }
    if (e->expr.is<Expr::Literal>()) continue;
    if (!item_column(context, inner, e->expr)) return false;
  }
  return true;
}

std::optional<DecorrelatedConjunct> plan_exists(const BindingContext& context, const Expr::Exists& exists,
                                                std::size_t width) {
  const SelectStmt& sub = *exists.subquery;
  const std::optional<InnerTable> inner = plain_inner_table(context, sub);
  if (!inner || !exists_items_are_inert(context, *inner, sub)) return std::nullopt;
  DecorrelatedConjunct plan;
  plan.form = DecorrelatedConjunct::Form::Exists;
  plan.negated = exists.negated;
  std::vector<std::size_t> keys;
  if (!split_where(context, *inner, sub, plan, keys)) return std::nullopt;
  if (!finish_fetch(context, *inner, sub, width, plan, keys, std::nullopt)) return std::nullopt;
  return plan;
}

// An expression that reads the outer row only, its columns as InputRefs
// (carrying their columns' collations, so comparisons pick the same one), or
// none.
std::optional<Expr> outer_only(const BindingContext& context, const Expr& e) {
  if (frontend::contains_subquery(e) || has_volatile(e) || frontend::contains_aggregate(e, true)) return std::nullopt;
  RefRewrite rewrite{context, nullptr, 0};
  Expr copy = e;
  if (!rewrite.run(copy)) return std::nullopt;
  return copy;
}

std::optional<DecorrelatedConjunct> plan_in(const BindingContext& context, const Expr::InSubquery& in,
                                            std::span<const TableColumn> columns) {
  const SelectStmt& sub = *in.subquery;
  const std::optional<InnerTable> inner = plain_inner_table(context, sub);
  if (!inner || sub.columns.size() != 1) return std::nullopt;
  const frontend::SelectItem::Expression* item = sub.columns[0].expression();
  if (item == nullptr) return std::nullopt;
  const std::optional<ColumnRef> value = item_column(context, *inner, item->expr);
  if (!value) return std::nullopt;
  std::optional<Expr> tested_expr = outer_only(context, *in.expr);
  if (!tested_expr) return std::nullopt;
  // The tested value, its column and the per-row set must agree on one
  // collation.
  const Collation tested = eval::expr_collation(*in.expr, ColumnMap(columns)).value_or(Collation::Binary);
  if (tested != value->collation) return std::nullopt;
  DecorrelatedConjunct plan;
  plan.form = DecorrelatedConjunct::Form::In;
  plan.negated = in.negated;
  plan.tested = std::move(*tested_expr);
  plan.in_collation = tested;
  std::vector<std::size_t> keys;
  if (!split_where(context, *inner, sub, plan, keys) || plan.residual) return std::nullopt;
  if (!finish_fetch(context, *inner, sub, columns.size(), plan, keys, value->position)) return std::nullopt;
  return plan;
}

// Whether GROUP BY over these inner key columns puts two rows in one group
// exactly when the probes would find both for the same outer value: INTEGER
// and TEXT columns, grouped under the collation the keys compare with (their
// own). Other types (REAL beside INTEGER) are fetched row by row.
bool keys_group_like_probes(const InnerTable& inner, std::span<const std::size_t> keys) {
  for (std::size_t k : keys) {
    const TypeTag t = inner.schema->columns[k].data_type.tag();
    if (t != TypeTag::Integer && t != TypeTag::Text) return false;
  }
  return true;
}

// (SELECT count(*) | count(column) | sum/min/max(integer column) | column FROM t
// WHERE keys AND local): the fetch and keys of the subquery's value per outer
// row, without the comparison around it.
std::optional<DecorrelatedConjunct> plan_scalar(const BindingContext& context, const SelectStmt& sub,
                                                std::size_t width) {
  const std::optional<InnerTable> inner = plain_inner_table(context, sub);
  if (!inner || sub.columns.size() != 1) return std::nullopt;
  const frontend::SelectItem::Expression* item = sub.columns[0].expression();
  if (item == nullptr) return std::nullopt;
  DecorrelatedConjunct plan;
  plan.form = DecorrelatedConjunct::Form::ScalarCompare;
  std::optional<std::size_t> value;
  if (const auto* f = item->expr.as<Expr::Function>()) {
    if (f->distinct || f->filter || f->args.size() != 1) return std::nullopt;
    const std::optional<ColumnRef> arg = item_column(context, *inner, f->args[0]);
    if (!arg) return std::nullopt;
    // SUM, MIN and MAX only over INTEGERs: exact and independent of the
    // order the rows are read in, as the per-row scan may read them another.
    const bool integers = inner->schema->columns[arg->position].data_type.tag() == TypeTag::Integer;
    if (f->name != "COUNT" && !(integers && (f->name == "SUM" || f->name == "MIN" || f->name == "MAX"))) {
      return std::nullopt;
    }
    value = arg->position;
    plan.aggregate = f->name;
  } else if (const std::optional<ColumnRef> column = item_column(context, *inner, item->expr)) {
    // A plain column: the one matching row's value; one row at most.
    value = column->position;
    plan.plain = true;
  } else if (!item->expr.is<Expr::CountStar>()) {
    return std::nullopt;
  }
  std::vector<std::size_t> keys;
  if (!split_where(context, *inner, sub, plan, keys) || plan.residual) return std::nullopt;
  if (!finish_fetch(context, *inner, sub, width, plan, keys, value)) return std::nullopt;
  if (!plan.plain && keys_group_like_probes(*inner, keys)) {
    // The subquery's own aggregate per group of keys: one row per key
    // instead of one per inner row.
    plan.grouped = true;
    plan.has_value = true;
    plan.fetch.columns.resize(plan.value_offset);
    plan.fetch.columns.push_back(frontend::SelectItem{frontend::SelectItem::Expression{item->expr, {}}});
    for (std::size_t k : keys) plan.fetch.group_by.push_back(inner_column_expr(*inner, k));
  }
  return plan;
}

// lhs op (scalar subquery), or the subquery on the left: the comparison keeps
// its operand order, the subquery's side read from the value appended to the
// outer row.
std::optional<DecorrelatedConjunct> plan_compare(const BindingContext& context, const Expr::BinaryOp& op,
                                                 std::span<const TableColumn> columns) {
  switch (op.op) {
    case BinaryOperator::Eq: case BinaryOperator::NotEq: case BinaryOperator::Lt:
    case BinaryOperator::Gt: case BinaryOperator::LtEq: case BinaryOperator::GtEq:
      break;
    default:
      return std::nullopt;
  }
  const bool on_right = op.right->is<Expr::ScalarSubquery>();
  const Expr& subquery_side = on_right ? *op.right : *op.left;
  const Expr& other_side = on_right ? *op.left : *op.right;
  const auto* scalar = subquery_side.as<Expr::ScalarSubquery>();
  if (scalar == nullptr) return std::nullopt;
  std::optional<Expr> other = outer_only(context, other_side);
  if (!other) return std::nullopt;
  std::optional<DecorrelatedConjunct> plan = plan_scalar(context, *scalar->subquery, columns.size());
  if (!plan) return std::nullopt;
  const Expr value = Expr::InputRef{columns.size(), std::nullopt};
  plan->comparison = on_right ? frontend::make_binary(std::move(*other), op.op, value)
                              : frontend::make_binary(value, op.op, std::move(*other));
  return plan;
}

// The plan's fetched rows under their keys.
KeyedProbe make_probe(const DecorrelatedConjunct& plan, std::vector<Row> rows) {
  return KeyedProbe(plan.outer_keys, plan.collations, std::move(rows),
                    plan.has_value ? std::optional<std::size_t>(plan.value_offset) : std::nullopt);
}

// The subquery's value for one outer row from its matching fetched rows.
Result<Value, SqlError> scalar_value(const DecorrelatedConjunct& plan, const KeyedProbe& probe,
                                     std::span<const std::size_t> found, const CancelFlag* cancel) {
  if (plan.plain) {
    if (found.size() > 1) return std::unexpected(SqlError(SqlError::SubqueryMultipleRows{}));
    return found.empty() ? Value() : probe.value(found[0]);
  }
  const bool count = !plan.aggregate || *plan.aggregate == "COUNT";
  if (!plan.grouped) {
    if (!plan.aggregate) return Value::integer(static_cast<std::int64_t>(found.size()));
  } else if (found.empty()) {
    return count ? Value::integer(0) : Value();
  } else if (found.size() == 1) {
    return probe.value(found[0]);
  }
  // Grouped rows hold partial results: counts add up, SUM, MIN and MAX fold
  // over their partials as over the values.
  const std::string& name = plan.grouped && count ? std::string("SUM") : *plan.aggregate;
  std::unique_ptr<Accumulator> fold = make_accumulator(name, Collation::Binary, cancel);
  if (!fold) unreachable("no accumulator for a planned keyed aggregate");
  for (std::size_t r : found) ORV_CHECK(fold->add(probe.value(r)));
  return fold->finish();
}

// The comparison over the outer row followed by the subquery's value.
Result<bool, SqlError> compare_holds(const DecorrelatedConjunct& plan, std::span<const Value> outer, Value value,
                                     eval::EvalScope& scope, Row& scratch) {
  scratch.assign(outer.begin(), outer.end());
  scratch.push_back(std::move(value));
  scope.row = scratch;
  const Value v = ORV_TRY(eval::eval_expr_in_context(*plan.comparison, eval::EvalEnv{scope, nullptr}));
  return row_condition_holds(v);
}

// The subquery's value for each of `rows`: one read of its table.
Result<std::vector<Value>, SqlError> scalar_values(const BindingContext& context, const SubqueryExecFn& exec,
                                                   const DecorrelatedConjunct& plan, std::span<const Row> rows,
                                                   StepPoll& poll) {
  NamedRelation fetched = ORV_TRY(exec(plan.fetch));
  KeyedProbe probe = make_probe(plan, std::move(fetched.rows));
  ORV_CHECK(probe.build(poll));
  std::vector<Value> values;
  values.reserve(rows.size());
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (poll_due(i) && binding_cancelled(context)) return std::unexpected(cancelled_error());
    ORV_CHECK(probe.matches(rows[i], poll, found));
    values.push_back(ORV_TRY(scalar_value(plan, probe, found, context.cancel)));
  }
  return values;
}

// Whether one outer row passes one plan.
Result<bool, SqlError> holds(const DecorrelatedConjunct& plan, KeyedProbe& probe, std::span<const Value> outer,
                             eval::EvalScope& scope, const CancelFlag* cancel, StepPoll& poll, std::vector<std::size_t>& found, Row& scratch) {
  ORV_CHECK(probe.matches(outer, poll, found));
  switch (plan.form) {
    case DecorrelatedConjunct::Form::Exists: {
      bool any = false;
      if (!plan.residual) {
        any = !found.empty();
      } else {
        for (std::size_t r : found) {
          ORV_CHECK(poll.step());
          scratch.assign(outer.begin(), outer.end());
          const Row& inner = probe.row(r);
          scratch.insert(scratch.end(), inner.begin(), inner.end());
          scope.row = scratch;
          const Value v = ORV_TRY(eval::eval_expr_in_context(*plan.residual, eval::EvalEnv{scope, nullptr}));
          if (row_condition_holds(v)) {
            any = true;
            break;
          }
        }
      }
      return any != plan.negated;
    }
    case DecorrelatedConjunct::Form::In: {
      // An empty set: IN false, NOT IN true, whatever the tested value.
      if (found.empty()) return plan.negated;
      scope.row = outer;
      const Value x = ORV_TRY(eval::eval_expr_in_context(*plan.tested, eval::EvalEnv{scope, nullptr}));
      if (x.is_null()) return false;
      bool saw_null = false;
      for (std::size_t r : found) {
        ORV_CHECK(poll.step());
        const Value& v = probe.value(r);
        if (v.is_null()) {
          saw_null = true;
          continue;
        }
        if (ORV_TRY(keyed_values_equal(x, v, *plan.in_collation))) return !plan.negated;
      }
      if (saw_null) return false;  // NULL either way
      return plan.negated;
    }
    case DecorrelatedConjunct::Form::ScalarCompare: {
      Value v = ORV_TRY(scalar_value(plan, probe, found, cancel));
      return ORV_TRY(compare_holds(plan, outer, std::move(v), scope, scratch));
    }
  }
  return false;
}

}  // namespace

void set_decorrelation_enabled(bool enabled) noexcept { g_enabled.store(enabled, std::memory_order_relaxed); }
bool decorrelation_enabled() noexcept { return g_enabled.load(std::memory_order_relaxed); }
std::size_t decorrelated_conjunct_count() noexcept { return g_answered.load(std::memory_order_relaxed); }

std::optional<DecorrelatedConjunct> plan_decorrelated(const BindingContext& context, const Expr& conjunct,
                                                      std::span<const TableColumn> columns) {
  if (!decorrelation_enabled() || context.sources.size() != 1) return std::nullopt;
  if (const auto* exists = conjunct.as<Expr::Exists>()) return plan_exists(context, *exists, columns.size());
  if (const auto* in = conjunct.as<Expr::InSubquery>()) return plan_in(context, *in, columns);
  if (const auto* op = conjunct.as<Expr::BinaryOp>()) return plan_compare(context, *op, columns);
  return std::nullopt;
}

// The fetched rows under their keys, the scratch of the probes and the
// evaluation scope of the residual and the comparison.
struct DecorrelatedProbe::State {
  State(const DecorrelatedConjunct& plan, std::vector<Row> rows, std::span<const TableColumn> columns,
        const SelectContext& settings, const CancelFlag* cancel)
      : probe(make_probe(plan, std::move(rows))), map(columns), scope(make_eval_scope(settings, &map)), poll(cancel),
        cancel(cancel) {}
  State(KeyedProbe keyed, std::span<const TableColumn> columns, const SelectContext& settings,
        const CancelFlag* cancel)
      : probe(std::move(keyed)), map(columns), scope(make_eval_scope(settings, &map)), poll(cancel), cancel(cancel) {}
  KeyedProbe probe;
  ColumnMap map;
  eval::EvalScope scope;
  StepPoll poll;
  const CancelFlag* cancel;
  std::vector<std::size_t> found;
  Row scratch;
  Value plain_value;  // all_hold: a plain subquery's value for the row under test
};

DecorrelatedProbe::DecorrelatedProbe(const DecorrelatedConjunct& plan, std::unique_ptr<State> state)
    : plan_(plan), state_(std::move(state)) {}
DecorrelatedProbe::DecorrelatedProbe(DecorrelatedProbe&&) noexcept = default;
DecorrelatedProbe::~DecorrelatedProbe() = default;

Result<DecorrelatedProbe, SqlError> DecorrelatedProbe::build(const BindingContext& context,
                                                             const SubqueryExecFn& exec,
                                                             const DecorrelatedConjunct& plan,
                                                             std::span<const TableColumn> columns,
                                                             const SelectContext& settings) {
  g_answered.fetch_add(1, std::memory_order_relaxed);
  NamedRelation fetched = ORV_TRY(exec(plan.fetch));
  auto state = std::make_unique<State>(plan, std::move(fetched.rows), columns, settings, context.cancel);
  ORV_CHECK(state->probe.build(state->poll));
  return DecorrelatedProbe(plan, std::move(state));
}

DecorrelatedProbe DecorrelatedProbe::of_integer_keys(const DecorrelatedConjunct& plan, std::vector<std::int64_t> keys,
                                                     std::span<const TableColumn> columns,
                                                     const SelectContext& settings, const CancelFlag* cancel) {
  if (plan.form != DecorrelatedConjunct::Form::Exists || plan.outer_keys.size() != 1 || plan.residual) {
    unreachable("integer-key probe for a one-key EXISTS without residual");
  }
  g_answered.fetch_add(1, std::memory_order_relaxed);
  KeyedProbe keyed = KeyedProbe::of_integer_keys(plan.outer_keys[0], plan.collations[0], std::move(keys));
  return DecorrelatedProbe(plan, std::make_unique<State>(std::move(keyed), columns, settings, cancel));
}

Result<bool, SqlError> DecorrelatedProbe::holds(std::span<const Value> outer) {
  State& s = *state_;
  return select::holds(plan_, s.probe, outer, s.scope, s.cancel, s.poll, s.found, s.scratch);
}

Result<bool, SqlError> DecorrelatedProbe::all_hold(std::span<DecorrelatedProbe> probes,
                                                   std::span<const Value> outer) {
  for (DecorrelatedProbe& p : probes) {
    if (!p.plan_.plain) continue;
    State& s = *p.state_;
    ORV_CHECK(s.probe.matches(outer, s.poll, s.found));
    s.plain_value = ORV_TRY(scalar_value(p.plan_, s.probe, s.found, s.cancel));
  }
  for (DecorrelatedProbe& p : probes) {
    State& s = *p.state_;
    const bool pass = p.plan_.plain
                          ? ORV_TRY(compare_holds(p.plan_, outer, std::move(s.plain_value), s.scope, s.scratch))
                          : ORV_TRY(p.holds(outer));
    if (!pass) return false;
  }
  return true;
}

// The fetch of a one-key plan narrowed to the keys of the rows left to test:
// its inner conjuncts and `key IN (those keys)`, so that an index of the
// inner key column probes each key instead of the table being read whole.
// The probe built from it answers those rows as the whole fetch would: an
// inner row meets an outer key exactly when its key equals it. None for
// several keys or more rows than kMostProbedRows (a full read then costs
// less than the probes).
std::optional<SelectStmt> fetch_for_keys(const DecorrelatedConjunct& plan, std::span<const Row> rows,
                                         std::span<const std::size_t> alive) {
  constexpr std::size_t kMostProbedRows = 1024;
  if (plan.outer_keys.size() != 1 || alive.size() > kMostProbedRows || plan.fetch.columns.empty() ||
      !plan::index_roads_enabled()) {
    return std::nullopt;
  }
  const frontend::SelectItem::Expression* key = plan.fetch.columns[0].expression();
  if (key == nullptr) return std::nullopt;
  Expr::InList listed;
  listed.expr = frontend::boxed(key->expr);
  for (const std::size_t i : alive) {
    const Value& v = rows[i][plan.outer_keys[0]];
    if (!v.is_null()) listed.list.push_back(frontend::make_literal(v));
  }
  // No key: a list that matches nothing.
  if (listed.list.empty()) listed.list.push_back(frontend::make_literal(Value()));
  SelectStmt fetch = plan.fetch;
  std::vector<Expr> conditions;
  if (fetch.where_clause) conditions.push_back(std::move(*fetch.where_clause));
  conditions.emplace_back(std::move(listed));
  fetch.where_clause = conjoin(std::move(conditions));
  return fetch;
}

Result<std::vector<Row>, SqlError> filter_decorrelated(const BindingContext& context, const SubqueryExecFn& exec,
                                                       std::span<const DecorrelatedConjunct> plans,
                                                       std::vector<Row> rows, std::span<const TableColumn> columns,
                                                       const SelectContext& settings) {
  StepPoll poll(context.cancel);
  const ColumnMap map(columns);
  eval::EvalScope scope = make_eval_scope(settings, &map);
  // Plain scalar values first, for every listed row: the per-row road
  // evaluates every conjunct of a row, so a key with several inner rows fails
  // the statement even where another conjunct drops that row.
  std::vector<std::optional<std::vector<Value>>> plain_values(plans.size());
  for (std::size_t p = 0; p < plans.size() && !rows.empty(); ++p) {
    if (!plans[p].plain) continue;
    g_answered.fetch_add(1, std::memory_order_relaxed);
    plain_values[p] = ORV_TRY(scalar_values(context, exec, plans[p], rows, poll));
  }
  std::vector<std::size_t> alive(rows.size());
  for (std::size_t i = 0; i < alive.size(); ++i) alive[i] = i;
  std::vector<std::size_t> found;
  Row scratch;
  for (std::size_t p = 0; p < plans.size(); ++p) {
    const DecorrelatedConjunct& plan = plans[p];
    if (!plain_values[p]) g_answered.fetch_add(1, std::memory_order_relaxed);
    if (alive.empty()) break;
    std::optional<KeyedProbe> probe;
    if (!plain_values[p]) {
      const std::optional<SelectStmt> narrowed = fetch_for_keys(plan, rows, alive);
      NamedRelation fetched = ORV_TRY(exec(narrowed ? *narrowed : plan.fetch));
      probe.emplace(make_probe(plan, std::move(fetched.rows)));
      ORV_CHECK(probe->build(poll));
    }
    std::vector<std::size_t> kept;
    for (std::size_t n = 0; n < alive.size(); ++n) {
      if (poll_due(n) && binding_cancelled(context)) return std::unexpected(cancelled_error());
      const std::size_t i = alive[n];
      const bool pass = plain_values[p]
                            ? ORV_TRY(compare_holds(plan, rows[i], (*plain_values[p])[i], scope, scratch))
                            : ORV_TRY(holds(plan, *probe, rows[i], scope, context.cancel, poll, found, scratch));
      if (pass) kept.push_back(i);
    }
    alive = std::move(kept);
  }
  std::vector<Row> out;
  out.reserve(alive.size());
  for (std::size_t i : alive) out.push_back(std::move(rows[i]));
  return out;
}

std::optional<DecorrelatedConjunct> plan_scalar_item(const BindingContext& context, const Expr& item,
                                                     std::span<const TableColumn> columns) {
  if (!decorrelation_enabled() || context.sources.size() != 1) return std::nullopt;
  const auto* scalar = item.as<Expr::ScalarSubquery>();
  if (scalar == nullptr) return std::nullopt;
  return plan_scalar(context, *scalar->subquery, columns.size());
}

Result<void, SqlError> append_scalar_items(const BindingContext& context, const SubqueryExecFn& exec,
                                           std::span<const DecorrelatedConjunct> items, std::vector<Row>& rows) {
  if (rows.empty()) return {};
  StepPoll poll(context.cancel);
  for (const DecorrelatedConjunct& item : items) {
    g_answered.fetch_add(1, std::memory_order_relaxed);
    std::vector<Value> values = ORV_TRY(scalar_values(context, exec, item, rows, poll));
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].push_back(std::move(values[i]));
  }
  return {};
}

}  // namespace orvanta::sql::select
