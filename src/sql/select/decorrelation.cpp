/*
 * Answers a correlated EXISTS, IN or aggregate comparison in a WHERE by running one fetch of the
 * inner table and looking each outer row up in it by key, instead of running the subquery per row.
 * plan_decorrelated turns a conjunct into a plan or returns none, which leaves the conjunct to the
 * per-row road. filter_decorrelated then takes the plans in order, builds a DecorrelatedProbe for
 * each and keeps the rows that hold. Planner and probe share one row layout, keys first, then the
 * value, then the whole inner row, so finish_fetch and holds must change together.
 */
#include "sql/select/decorrelation.h"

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
#include "sql/rows/column_map.h"
#include "sql/select/aggregate_function.h"
#include "sql/select/join_key_table.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/subquery_rewrite.h"

namespace orvanta::sql::select {

namespace {

using frontend::BinaryOperator;
using frontend::SelectStmt;

// Both atomics are used with relaxed order: they are a lone switch and a lone tally, and no other
// data is published through them.
std::atomic<bool> g_enabled{true};
std::atomic<std::size_t> g_answered{0};

// The inner table as the subquery names it.
struct InnerTable {
  // Borrowed from the catalog, and non-null in what plain_inner_table returns.
  const TableSchema* schema = nullptr;
  std::string name;  // alias, else the table name; lower-cased
};

enum class Side : std::uint8_t { Inner, Outer };

struct ColumnRef {
  Side side = Side::Inner;
  // Counts in the inner table's columns for Inner and in the outer row for Outer, so it means
  // nothing without `side`.
  std::size_t position = 0;
  Collation collation = Collation::Binary;
};

// ASCII case is ignored and the first match wins; the cheap length test comes before the character
// comparison.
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
    // Both layers must hold something: a failed lookup and a column that was not found alike give
    // none.
    if (!outer || !*outer) return std::nullopt;
    return ColumnRef{Side::Outer, (*outer)->first, (*outer)->second};
  }
  if (const auto* q = e.as<Expr::QualifiedColumn>()) {
    if (inner != nullptr && q->table.size() == inner->name.size() && eq_ignore_ascii_case(q->table, inner->name)) {
      if (auto i = inner_column(*inner, q->column)) return inner_ref(*inner, *i);
      // Once the qualifier names the inner table, a missing column must not fall through to an
      // outer source of the same name.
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
  // Added to the positions of inner columns only. Callers that just want the flags pass 0 and drop
  // the rewritten copy.
  std::size_t inner_offset = 0;
  bool reads_outer = false;
  bool reads_inner = false;

  // A false return can leave `e` half rewritten, so callers work on a copy or throw the whole plan
  // away.
  bool run(Expr& e) {
    if (e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>()) {
      const std::optional<ColumnRef> ref = resolve_ref(context, inner, e);
      if (!ref) return false;
      (ref->side == Side::Outer ? reads_outer : reads_inner) = true;
      // With 3 outer columns and one key, finish_fetch passes offset 4: outer column 2 stays at 2,
      // inner column 2 lands at 6.
      const std::size_t at = ref->side == Side::Outer ? ref->position : inner_offset + ref->position;
      e = Expr::InputRef{at, ref->collation};
      return true;
    }
    if (e.is<Expr::WindowFunction>()) return false;
    bool ok = true;
    // The callbacks report success even when they decline, and `ok` carries the verdict. `ok &&
    // run(child)` stops rewriting further children after the first refusal.
    const Result<void, SqlError> walked = frontend::rewrite_children(
        e, [&](Expr& child) -> Result<void, SqlError> { ok = ok && run(child); return {}; },
        [&](SelectStmt&) -> Result<void, SqlError> { ok = false; return {}; },
        [&](frontend::WindowSpec&) -> Result<void, SqlError> { ok = false; return {}; });
    return walked.has_value() && ok;
  }
};

// A volatile call would be evaluated once per fetched row instead of once per outer and inner
// pair, which can change the answer, so callers decline it.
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
  // The WITH names are asked before the catalog, because such a name hides a table of the same
  // name.
  if (context.ctes != nullptr && find_relation(*context.ctes, lowered.view())) return std::nullopt;
  // Views are declined as well: the column positions and collations used in planning come from a
  // table schema.
  if (context.catalog.lookup_view(*sub.from) != nullptr) return std::nullopt;
  const TableSchema* schema = context.catalog.lookup_table(lowered.view());
  if (schema == nullptr) return std::nullopt;
  // An alias replaces the table name. With `FROM t AS a`, `a.x` is inner while `t.x` is looked up
  // among the outer sources.
  return InnerTable{schema, ascii_lowercase(sub.from_alias ? *sub.from_alias : *sub.from).to_string()};
}

// The inner column an item names, looking through nothing else.
std::optional<ColumnRef> item_column(const BindingContext& context, const InnerTable& inner, const Expr& e) {
  // An outer column is refused, since the fetch reads the inner table alone and could not deliver
  // it.
  std::optional<ColumnRef> ref = resolve_ref(context, &inner, e);
  if (!ref || ref->side != Side::Inner) return std::nullopt;
  return ref;
}

// A bare name is enough, as the fetch statement has this one table in its FROM.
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
    // One such conjunct declines the whole subquery, not just itself, because the plan has to
    // answer the full WHERE.
    if (frontend::contains_subquery(*conjunct) || has_volatile(*conjunct) ||
        frontend::contains_aggregate(*conjunct, true)) {
      return false;
    }
    // Only an equality of two plain columns, one from each side, becomes a key. `t.a = o.b + 1`
    // resolves no column on its right, so it falls through to the residual.
    if (const auto* eq = conjunct->as<Expr::BinaryOp>(); eq != nullptr && eq->op == BinaryOperator::Eq) {
      const std::optional<ColumnRef> l = resolve_ref(context, &inner, *eq->left);
      const std::optional<ColumnRef> r = resolve_ref(context, &inner, *eq->right);
      if (l && r && l->side != r->side) {
        const ColumnRef& in = l->side == Side::Inner ? *l : *r;
        const ColumnRef& out = l->side == Side::Inner ? *r : *l;
        // Per row the pair compares under both columns' collations; the
        // table groups under one, so they must agree.
        if (in.collation != out.collation) return false;
        // The three lists grow together: entry j of each describes the same key, and finish_fetch
        // puts that key in fetched column j.
        plan.outer_keys.push_back(out.position);
        plan.collations.push_back(in.collation);
        inner_keys.push_back(in.position);
        continue;
      }
    }
    // The probe only finds out which sides are read. The original conjunct is kept, because the
    // fetch resolves names itself and the residual's final offset is not known yet.
    RefRewrite probe{context, &inner, 0};
    Expr copy = *conjunct;
    if (!probe.run(copy)) return false;
    (probe.reads_outer ? residual : local).push_back(*conjunct);
  }
  // Without a key there is nothing to look an outer row up by.
  if (plan.outer_keys.empty()) return false;
  // Conjuncts that read no outer column, constants included, filter once inside the fetch.
  plan.fetch.where_clause = conjoin(std::move(local));
  // Has to be set before finish_fetch, which adds the inner columns only when a residual exists.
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
  // With one key and a value the fetched row is [key, value, ...], so value_offset is 1 and
  // inner_offset 2. Without a value both are 1.
  plan.value_offset = inner_keys.size();
  if (value) {
    plan.has_value = true;
    plan.fetch.columns.push_back(
        frontend::SelectItem{frontend::SelectItem::Expression{inner_column_expr(inner, *value), {}}});
  }
  plan.inner_offset = plan.value_offset + (value ? 1 : 0);
  if (plan.residual) {
    // The residual may name any inner column, so the whole inner row follows, and a column's
    // schema position plus inner_offset finds it.
    plan.fetch.columns.push_back(frontend::SelectItem{frontend::SelectItem::AllColumns{}});
    RefRewrite rewrite{context, &inner, width + plan.inner_offset};
    // Rewritten in place; on false the callers discard the plan, so the half-changed tree is not
    // used.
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
      // Among the items that are not expressions, only the plain star passes.
      if (!std::holds_alternative<frontend::SelectItem::AllColumns>(item.item)) return false;
      continue;
    }
    if (e->expr.is<Expr::Literal>()) continue;
    // An aggregate has to be refused here: `SELECT count(*)` without grouping yields a row even
    // when nothing matches, so EXISTS would be true where a key lookup finds no row.
    if (!item_column(context, inner, e->expr)) return false;
  }
  return true;
}

// The one form that accepts a residual, because holds can test it on each matched row and stop at
// the first that passes. split_where must run first, as finish_fetch needs its keys and residual.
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

// The tested value must read the outer row only.
bool outer_only(const BindingContext& context, const Expr& e) {
  if (frontend::contains_subquery(e) || has_volatile(e) || frontend::contains_aggregate(e, true)) return false;
  // A null inner scope makes names resolve as in the outer query, so an inner column of the
  // subquery cannot be picked up by mistake.
  RefRewrite probe{context, nullptr, 0};
  Expr copy = e;
  return probe.run(copy);
}

// Plans `x [NOT] IN (SELECT column ...)`, where the single item must be a plain inner column.
std::optional<DecorrelatedConjunct> plan_in(const BindingContext& context, const Expr::InSubquery& in,
                                            std::span<const TableColumn> columns) {
  const SelectStmt& sub = *in.subquery;
  const std::optional<InnerTable> inner = plain_inner_table(context, sub);
  if (!inner || sub.columns.size() != 1) return std::nullopt;
  const frontend::SelectItem::Expression* item = sub.columns[0].expression();
  if (item == nullptr) return std::nullopt;
  const std::optional<ColumnRef> value = item_column(context, *inner, item->expr);
  if (!value || !outer_only(context, *in.expr)) return std::nullopt;
  // The tested value, its column and the per-row set must agree on one
  // collation.
  const Collation tested = eval::expr_collation(*in.expr, ColumnMap(columns)).value_or(Collation::Binary);
  if (tested != value->collation) return std::nullopt;
  DecorrelatedConjunct plan;
  plan.form = DecorrelatedConjunct::Form::In;
  plan.negated = in.negated;
  // Kept with its column names, not rewritten: holds evaluates it over the bare outer row through
  // the column map.
  plan.tested = *in.expr;
  plan.in_collation = tested;
  std::vector<std::size_t> keys;
  // A residual declines, since the IN loop in holds treats each row with equal keys as a member of
  // the set.
  if (!split_where(context, *inner, sub, plan, keys) || plan.residual) return std::nullopt;
  if (!finish_fetch(context, *inner, sub, columns.size(), plan, keys, value->position)) return std::nullopt;
  return plan;
}

// lhs op (SELECT count(*) | count(column) FROM t WHERE keys AND local).
std::optional<DecorrelatedConjunct> plan_count(const BindingContext& context, const Expr::BinaryOp& op,
                                               std::span<const TableColumn> columns) {
  switch (op.op) {
    case BinaryOperator::Eq: case BinaryOperator::NotEq: case BinaryOperator::Lt:
    case BinaryOperator::Gt: case BinaryOperator::LtEq: case BinaryOperator::GtEq:
      break;
    default:
      return std::nullopt;
  }
  // The subquery is looked for on the right only: `5 < (SELECT count(*) ...)` can be planned, the
  // mirrored form is declined.
  const auto* scalar = op.right->as<Expr::ScalarSubquery>();
  if (scalar == nullptr) return std::nullopt;
  const SelectStmt& sub = *scalar->subquery;
  const std::optional<InnerTable> inner = plain_inner_table(context, sub);
  if (!inner || sub.columns.size() != 1) return std::nullopt;
  const frontend::SelectItem::Expression* item = sub.columns[0].expression();
  if (item == nullptr) return std::nullopt;
  std::optional<std::size_t> value;
  std::optional<std::string> aggregate;
  if (const auto* f = item->expr.as<Expr::Function>()) {
    // The matched rows are folded as they come, with no step to remove duplicates or apply a
    // FILTER.
    if (f->distinct || f->filter || f->args.size() != 1) return std::nullopt;
    const std::optional<ColumnRef> arg = item_column(context, *inner, f->args[0]);
    if (!arg) return std::nullopt;
    // SUM, MIN and MAX only over INTEGERs: exact and independent of the
    // order the rows are read in, as the per-row scan may read them another.
    const bool integers = inner->schema->columns[arg->position].data_type.tag() == TypeTag::Integer;
    if (f->name != "COUNT" && !(integers && (f->name == "SUM" || f->name == "MIN" || f->name == "MAX"))) {
      return std::nullopt;
    }
    // For count(*) both `value` and `aggregate` stay empty, and holds takes the number of matched
    // rows instead.
    value = arg->position;
    aggregate = f->name;
  } else if (!item->expr.is<Expr::CountStar>()) {
    return std::nullopt;
  }
  if (!outer_only(context, *op.left)) return std::nullopt;
  DecorrelatedConjunct plan;
  plan.form = DecorrelatedConjunct::Form::CountCompare;
  plan.aggregate = std::move(aggregate);
  std::vector<std::size_t> keys;
  if (!split_where(context, *inner, sub, plan, keys) || plan.residual) return std::nullopt;
  if (!finish_fetch(context, *inner, sub, columns.size(), plan, keys, value)) return std::nullopt;
  // The InputRef points at the slot just past the outer row, where holds appends the folded value:
  // with 3 outer columns that is index 3. The left operand still goes by name.
  plan.comparison = frontend::make_binary(*op.left, op.op, Expr::InputRef{columns.size(), std::nullopt});
  return plan;
}

}  // namespace

// One plan's fetched rows and their key table.
class DecorrelationKeyTable {
 public:
  // Keeps a reference to `plan`, which must outlive this object. The inner side of pair j is
  // column j of the fetched row, as finish_fetch puts the keys first in the same order.
  DecorrelationKeyTable(const DecorrelatedConjunct& plan, std::vector<Row> rows) : plan_(plan), rows_(std::move(rows)) {
    for (std::size_t j = 0; j < plan.outer_keys.size(); ++j) {
      spec_.pairs.push_back(JoinKeyPair{plan.outer_keys[j], j, true});
      spec_.collations.push_back(plan.collations[j]);
    }
    spec_.keys_only = true;
  }
  // Must succeed before the first call of matches. It is apart from the constructor so that an
  // error can be returned.
  Result<void, SqlError> build(StepPoll& poll) {
    table_ = ORV_TRY(JoinKeyTable::build(rows_, std::nullopt, spec_, poll));
    return {};
  }
  // The fetched rows whose keys equal the outer row's, in fetched order.
  Result<void, SqlError> matches(std::span<const Value> outer, StepPoll& poll, std::vector<std::size_t>& out) {
    // The caller reuses `out` for row after row, so the previous row's matches have to go first.
    out.clear();
    const JoinCandidates found = ORV_TRY(table_.candidates(outer, spec_, rows_, std::nullopt, poll));
    for (std::size_t r : found.positions) {
      bool all = true;
      for (std::size_t j = 0; j < spec_.pairs.size() && all; ++j) {
        // A candidate is only a possible match; every key is compared again under its own
        // collation before the row counts.
        all = ORV_TRY(eval::eval_equals(outer[plan_.outer_keys[j]], rows_[r][j], equality_collation(plan_.collations[j])));
      }
      if (all) out.push_back(r);
    }
    return {};
  }
  // `r` is a position handed out by matches; the reference is good as long as this table lives.
  const Row& row(std::size_t r) const { return rows_[r]; }

 private:
  const DecorrelatedConjunct& plan_;
  std::vector<Row> rows_;
  JoinKeySpec spec_;
  JoinKeyTable table_;
};

namespace {

// Whether one outer row passes one plan.
Result<bool, SqlError> holds(const DecorrelatedConjunct& plan, DecorrelationKeyTable& probe, std::span<const Value> outer,
                             eval::EvalScope& scope, const CancelFlag* cancel, StepPoll& poll, std::vector<std::size_t>& found, Row& scratch) {
  // Fills `found` with the key matches that each form below reads.
  ORV_CHECK(probe.matches(outer, poll, found));
  switch (plan.form) {
    case DecorrelatedConjunct::Form::Exists: {
      bool any = false;
      if (!plan.residual) {
        any = !found.empty();
      } else {
        for (std::size_t r : found) {
          // Rebuilt for each match as outer row, then fetched row, the layout the residual's
          // InputRefs were computed for.
          scratch.assign(outer.begin(), outer.end());
          const Row& inner = probe.row(r);
          scratch.insert(scratch.end(), inner.begin(), inner.end());
          // scope.row is a view of `scratch`, so it is set after the inserts, which may move the
          // buffer.
          scope.row = scratch;
          const Value v = ORV_TRY(eval::eval_expr_in_context(*plan.residual, eval::EvalEnv{scope, nullptr}));
          if (row_condition_holds(v)) {
            any = true;
            break;
          }
        }
      }
      // With a match, EXISTS passes and NOT EXISTS fails; without one it is the reverse.
      return any != plan.negated;
    }
    case DecorrelatedConjunct::Form::In: {
      // An empty set: IN false, NOT IN true, whatever the tested value.
      if (found.empty()) return plan.negated;
      scope.row = outer;
      const Value x = ORV_TRY(eval::eval_expr_in_context(*plan.tested, eval::EvalEnv{scope, nullptr}));
      // Against a set that is not empty, a NULL gives NULL for both IN and NOT IN, so the row is
      // dropped. The test must come after the one for an empty set.
      if (x.is_null()) return false;
      bool saw_null = false;
      for (std::size_t r : found) {
        const Value& v = probe.row(r)[plan.value_offset];
        if (v.is_null()) {
          // Only noted, because a later equal value still decides: 5 IN (NULL, 5) is true, while 5
          // IN (NULL, 7) is NULL.
          saw_null = true;
          continue;
        }
        if (ORV_TRY(eval::eval_equals(x, v, equality_collation(*plan.in_collation)))) return !plan.negated;
      }
      if (saw_null) return false;  // NULL either way
      // Nothing equal and no NULL: 5 NOT IN (7, 9) keeps the row, 5 IN (7, 9) drops it.
      return plan.negated;
    }
    case DecorrelatedConjunct::Form::CountCompare: {
      // No match gives 0 and not a missing value, so `0 = (SELECT count(*) ...)` keeps an outer
      // row without partners.
      Value folded = Value::integer(static_cast<std::int64_t>(found.size()));
      if (plan.aggregate) {
        // A new accumulator per outer row, so nothing carries over. Binary collation is enough, as
        // the planner lets MIN and MAX through for INTEGER columns only.
        std::unique_ptr<Accumulator> fold = make_accumulator(*plan.aggregate, Collation::Binary, cancel);
        if (!fold) unreachable("no accumulator for a planned keyed aggregate");
        for (std::size_t r : found) ORV_CHECK(fold->add(probe.row(r)[plan.value_offset]));
        // Runs even when nothing was added, so the accumulator itself supplies the aggregate's
        // result for an empty set.
        folded = ORV_TRY(fold->finish());
      }
      scratch.assign(outer.begin(), outer.end());
      // Lands at index outer.size(), the slot plan_count's InputRef reads.
      scratch.push_back(std::move(folded));
      scope.row = scratch;
      const Value v = ORV_TRY(eval::eval_expr_in_context(*plan.comparison, eval::EvalEnv{scope, nullptr}));
      return row_condition_holds(v);
    }
  }
  return false;
}

}  // namespace

// Read only while planning: plans already made still run after the switch is turned off.
void set_decorrelation_enabled(bool enabled) noexcept { g_enabled.store(enabled, std::memory_order_relaxed); }
bool decorrelation_enabled() noexcept { return g_enabled.load(std::memory_order_relaxed); }
// Goes up when a probe starts to build, even if its fetch then fails, and once when
// filter_decorrelated finds no rows left.
std::size_t decorrelated_conjunct_count() noexcept { return g_answered.load(std::memory_order_relaxed); }

std::optional<DecorrelatedConjunct> plan_decorrelated(const BindingContext& context, const Expr& conjunct,
                                                      std::span<const TableColumn> columns) {
  // With a single source, a column's position in that source is also its position in the outer
  // row, which the keys and InputRefs rely on.
  if (!decorrelation_enabled() || context.sources.size() != 1) return std::nullopt;
  if (const auto* exists = conjunct.as<Expr::Exists>()) return plan_exists(context, *exists, columns.size());
  if (const auto* in = conjunct.as<Expr::InSubquery>()) return plan_in(context, *in, columns);
  if (const auto* op = conjunct.as<Expr::BinaryOp>()) return plan_count(context, *op, columns);
  return std::nullopt;
}

// The key table's rows, the scratch of the probes and the evaluation scope
// of the residual and the comparison.
struct DecorrelatedProbe::State {
  // `scope` is made with the address of `map`, so `map` must stay declared before it. State lives
  // behind a unique_ptr, so moving a DecorrelatedProbe leaves that address unchanged.
  State(const DecorrelatedConjunct& plan, std::vector<Row> rows, std::span<const TableColumn> columns,
        const SelectContext& settings, const CancelFlag* cancel)
      : probe(plan, std::move(rows)), map(columns), scope(make_eval_scope(settings, &map)), poll(cancel),
        cancel(cancel) {}
  DecorrelationKeyTable probe;
  ColumnMap map;
  eval::EvalScope scope;
  StepPoll poll;
  const CancelFlag* cancel;
  // `found` and `scratch` are kept between rows to reuse their memory; they carry no result from
  // one row to the next.
  std::vector<std::size_t> found;
  Row scratch;
};

DecorrelatedProbe::DecorrelatedProbe(const DecorrelatedConjunct& plan, std::unique_ptr<State> state)
    : plan_(plan), state_(std::move(state)) {}
// Move and destructor are defaulted here, where State is complete, as the unique_ptr needs that to
// delete it.
DecorrelatedProbe::DecorrelatedProbe(DecorrelatedProbe&&) noexcept = default;
DecorrelatedProbe::~DecorrelatedProbe() = default;

// Runs the fetch once and indexes its rows; an error in either step is returned and no probe
// exists. The key table refers to the caller's `plan`, so that must outlive the probe.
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

Result<bool, SqlError> DecorrelatedProbe::holds(std::span<const Value> outer) {
  State& s = *state_;
  // The qualified name is needed: a plain `holds` would find this member instead of the free
  // function. Each call overwrites the shared scratch and scope, so calls on one probe must not
  // overlap.
  return select::holds(plan_, s.probe, outer, s.scope, s.cancel, s.poll, s.found, s.scratch);
}

Result<std::vector<Row>, SqlError> filter_decorrelated(const BindingContext& context, const SubqueryExecFn& exec,
                                                       std::span<const DecorrelatedConjunct> plans,
                                                       std::vector<Row> rows, std::span<const TableColumn> columns,
                                                       const SelectContext& settings) {
  // Plans act as an AND: each tests only the rows the earlier ones kept, and the rows stay in
  // their order.
  for (const DecorrelatedConjunct& plan : plans) {
    // With no rows left the remaining fetches are skipped.
    if (rows.empty()) {
      g_answered.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    DecorrelatedProbe probe = ORV_TRY(DecorrelatedProbe::build(context, exec, plan, columns, settings));
    std::vector<Row> kept;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (poll_due(i) && binding_cancelled(context)) return std::unexpected(cancelled_error());
      // A row is moved only after its test has returned, because holds reads it through a span.
      if (ORV_TRY(probe.holds(rows[i]))) kept.push_back(std::move(rows[i]));
    }
    rows = std::move(kept);
  }
  return rows;
}

}  // namespace orvanta::sql::select
