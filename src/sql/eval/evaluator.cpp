// eval_expr: one arm per expression kind.
#include "sql/eval/evaluator.h"

#include <fmt/core.h>

#include <string>
#include <vector>

#include "common/internal_error.h"
#include "common/never_destroyed.h"
#include "common/stack_reserve.h"
#include "sql/rows/column_map.h"
#include "sql/eval/cast.h"
#include "sql/eval/collation.h"
#include "sql/eval/function_dispatch.h"
#include "sql/eval/operators.h"
#include "sql/eval/predicates.h"
#include "sql/frontend/expr.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value_text.h"

namespace orvanta::sql::eval {

namespace {

using R = Result<Value, SqlError>;

// Computes the value of one expression tree for one row by recursion. eval_expr checks the depth,
// makes an environment one level deeper and hands the node to the matching Arms overload; the arms
// evaluate their operands through eval_child, which leads back into the recursion. Column names
// are resolved to positions in the scope's maps and the values are then read from the row. Errors
// travel up as the unexpected side of Result, so the first operand that fails ends the evaluation.
// The running trigger's context and the statement's parameters serve as fallbacks when the scope
// carries none.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only the bytes A to Z change, whatever the locale; the bytes of a multi-byte UTF-8 character
    // pass through as they are. For example 'Q' is 81 - 65 + 97 = 113, which is 'q'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The sizes are compared first, so names of different length are told apart without building the
// two lowered copies.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The position comes from a ColumnMap, so one past the end means that the map and the row do not
// describe the same layout. That is an internal error and not one the SQL text can be blamed for.
// The reference points into the row and lasts only as long as the row does.
const Value& at(std::span<const Value> row, std::size_t position) {
  if (position >= row.size()) unreachable("resolved column position outside the row");
  return row[position];
}

R subquery_unsupported() { return std::unexpected(SqlError::Unsupported{"subqueries"}); }

// new.x / old.x through the trigger context of the running trigger.
std::optional<R> trigger_context_column(bool is_new, const std::string& column) {
  // An empty optional means that no trigger context is current, and lets qualified_column go on to
  // the ordinary tables. Once there is a context the answer is final: an unknown column is
  // returned as an error and does not fall through.
  const auto context = TriggerContext::current();
  if (!context) return std::nullopt;
  const std::vector<std::string>& names = is_new ? context->new_columns : context->old_columns;
  // The context holds bare names while ColumnMap is built from column definitions, so definitions
  // with only the name filled in stand in for them. Positions in the map therefore equal positions
  // in the name list and in the row.
  std::vector<TableColumn> defs(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) defs[i].name = names[i];
  const ColumnMap map(defs);
  auto position = map.resolve(ascii_lower(column));
  if (!position) return R(std::unexpected(std::move(position).error()));
  const std::optional<Row>& row = is_new ? context->new_row : context->old_row;
  // The row is looked at after the name has been resolved, so an unknown column is an error even
  // when there is no row, and a known one reads as NULL.
  if (!row) return R(Value());
  return R(at(*row, *position));
}

// The order of the tests decides what a qualifier means: excluded first, then the scope's trigger
// rows, then the current trigger context, and the scope's own columns last. A table or alias
// called new or old is reached only when neither trigger source is present.
R qualified_column(const Expr::QualifiedColumn& q, const EvalScope& scope) {
  if (scope.excluded_columns != nullptr && ascii_iequals(q.table, "excluded")) {
    const std::size_t p = ORV_TRY(scope.excluded_columns->resolve(ascii_lower(q.column)));
    // The source, when set, takes precedence over excluded_row; both are addressed by the same
    // position.
    if (scope.excluded_source != nullptr) return scope.excluded_source->value_at(p);
    return at(scope.excluded_row, p);
  }
  const bool is_new = ascii_iequals(q.table, "new");
  const bool is_old = ascii_iequals(q.table, "old");
  // Here new and old share one column map and differ only in the row that is read, unlike the
  // trigger context, which keeps a name list for each.
  if (scope.trigger_columns != nullptr && (is_new || is_old)) {
    const std::size_t p = ORV_TRY(scope.trigger_columns->resolve(ascii_lower(q.column)));
    const auto& row = is_new ? scope.new_row : scope.old_row;
    if (!row) return Value();
    return at(*row, p);
  }
  if (is_new || is_old) {
    if (auto found = trigger_context_column(is_new, q.column)) return std::move(*found);
  }
  const std::size_t p = ORV_TRY(scope.column_map().resolve_qualified(q.table, q.column));
  return at(scope.row, p);
}

// The resolver is asked first and the execution row is the fallback, so a resolver can supply some
// slots and leave the others to the row.
R input_ref(const Expr::InputRef& ref, const EvalEnv& env) {
  const EvalScope& scope = env.scope;
  if (env.resolver != nullptr) {
    // The flag is tested before each call to the resolver; a plain read from the row below does
    // not test it.
    if (is_cancelled(scope.interrupt)) return std::unexpected(cancelled_error());
    // Two layers are unwrapped: an error returns from here, while an empty optional means the
    // resolver has no value for this slot and the row is tried.
    std::optional<Value> v = ORV_TRY(env.resolver->value_at(ref.index, scope));
    if (v) return std::move(*v);
  }
  if (ref.index < scope.row.size()) return scope.row[ref.index];
  return std::unexpected(
      SqlError::Plan{fmt::format("internal input slot {} is outside the execution row", ref.index)});
}

// The scope's own parameters win, and an empty span means it has none, so the statement's are
// used. Indexes count from 1: with three values, 1 to 3 read positions 0 to 2, while 0 and 4 give
// a mismatch error carrying the index and the count.
R parameter(const Expr::Parameter& p, const EvalScope& scope) {
  const std::span<const Value> source = scope.params.empty() ? statement_params() : scope.params;
  if (p.index >= 1 && p.index <= source.size()) return source[p.index - 1];
  return std::unexpected(SqlError::ParameterCountMismatch{p.index, source.size()});
}

// a || b || c ..., which the parser builds left-deep: the operands are
// evaluated in order without a recursion per link, and a run of text links
// is gathered first and joined into one string of the run's full length (a
// pair-by-pair fold would copy the growing prefix once per link; growing one
// string would still copy it at each doubling).
R concat_chain(const Expr::BinaryOp& top, const EvalEnv& env) {
  // Filled from the top down: a || b || c || d gives the links ending in d, c and b, in that
  // order. The last link thus holds the leftmost operand, and the evaluation loop walks the list
  // backwards. Only left operands are followed; a concatenation on the right is evaluated as an
  // ordinary child.
  std::vector<const Expr::BinaryOp*> links{&top};
  for (;;) {
    const auto* left = links.back()->left->as<Expr::BinaryOp>();
    if (left == nullptr || left->op != BinaryOperator::Concat) break;
    links.push_back(left);
  }
  const CancelFlag* interrupt = env.scope.interrupt;
  static const NeverDestroyed<Value> empty_text(Value::text(std::string()));  // stands for a text run in the test
  Value acc = ORV_TRY(eval_child(*links.back()->left, env));
  // While a run of text links lasts, acc's value is the run's pieces joined:
  // each piece is held as a TEXT value (others converted once), and the
  // views are taken only when the run is joined, so no piece moves under one.
  std::vector<Value> run;
  const auto add_piece = [&](Value v) -> Result<void, SqlError> {
    if (!v.is(TypeTag::Text)) v = Value::text(ORV_TRY(value_to_text(v, interrupt)));
    // A chain of n links has n + 1 operands, so this one reservation is enough for any run: three
    // links give at most four pieces.
    if (run.empty()) run.reserve(links.size() + 1);
    run.push_back(std::move(v));
    return {};
  };
  // The views point into the values held by run, so the joined value has to be built before run is
  // cleared.
  const auto join_run = [&] {
    std::vector<std::string_view> pieces;
    pieces.reserve(run.size());
    for (const Value& piece : run) pieces.push_back(piece.as_text());
    Value joined = Value::text_concat(pieces);
    run.clear();
    return joined;
  };
  for (auto link = links.rbegin(); link != links.rend(); ++link) {
    Value r = ORV_TRY(eval_child(*(*link)->right, env));
    // While a run is open acc has been moved from and must not be read, which is why the test uses
    // the empty text as the left operand.
    if (!run.empty() && concat_is_text(*empty_text, r)) {
      ORV_CHECK(add_piece(std::move(r)));
      continue;
    }
    // This link is not text, so the open run is closed first; that refills acc before the test and
    // the operator below read it.
    if (!run.empty()) acc = join_run();
    // Both operands of the first text link start the run. With three text operands 'a', 'b' and
    // 'c', the first link stores 'a' and 'b', the second adds 'c', and one join gives 'abc'.
    if (concat_is_text(acc, r)) {
      ORV_CHECK(add_piece(std::move(acc)));
      ORV_CHECK(add_piece(std::move(r)));
      continue;
    }
    // Other links are folded one pair at a time, and the result is the left operand of the next
    // link.
    acc = ORV_TRY(eval_binary_op(acc, BinaryOperator::Concat, r, interrupt));
  }
  // The chain may end inside a run, whose pieces have not reached acc yet.
  if (!run.empty()) return join_run();
  return acc;
}

// Operands stay inside their results: no value is moved on the hot path.
R binary(const Expr::BinaryOp& b, const EvalEnv& env) {
  // This test comes before any operand is evaluated, so concat_chain evaluates each of them once.
  if (b.op == BinaryOperator::Concat) return concat_chain(b, env);
  const R l = eval_child(*b.left, env);
  if (!l) return std::unexpected(l.error());
  const R r = eval_child(*b.right, env);
  if (!r) return std::unexpected(r.error());
  if (!frontend::is_comparison(b.op)) return eval_binary_op(*l, b.op, *r, env.scope.interrupt);
  // The collation depends on the operand expressions as well as on their values, so both are
  // passed.
  const auto collation = text_comparison_collation(*l, *r, *b.left, *b.right, env.scope.column_map());
  return eval_comparison_collated(*l, b.op, *r, collation, env.scope.interrupt);
}

R is_distinct(const Expr::IsDistinctFrom& d, const EvalEnv& env) {
  const Value l = ORV_TRY(eval_child(*d.left, env));
  const Value r = ORV_TRY(eval_child(*d.right, env));
  bool equal = false;
  // Two NULLs count as equal and a NULL differs from any other value, so the result is a BOOLEAN
  // and not NULL. NULL against NULL gives false, 1 against NULL gives true, and negated swaps the
  // two. eval_equals is reached only with two non-NULL values.
  if (l.is_null() || r.is_null()) {
    equal = l.is_null() && r.is_null();
  } else {
    equal = ORV_TRY(eval_equals(l, r, text_comparison_collation(l, r, *d.left, *d.right, env.scope.column_map())));
  }
  return Value::boolean(d.negated ? equal : !equal);
}

R array_literal(const Expr::ArrayLiteral& a, const EvalEnv& env) {
  std::vector<Value> items;
  items.reserve(a.elements.size());
  // A NULL element is kept as an element, and an empty list gives an empty array.
  for (const Expr& e : a.elements) items.push_back(ORV_TRY(eval_child(e, env)));
  return Value::array(std::move(items));
}

R coalesce(const Expr::Coalesce& c, const EvalEnv& env) {
  for (const Expr& e : c.args) {
    Value v = ORV_TRY(eval_child(e, env));
    // Arguments after the first non-NULL one are not evaluated, so an error they would raise does
    // not appear.
    if (!v.is_null()) return v;
  }
  return Value();
}

R else_branch(const Expr::Case& c, const EvalEnv& env) {
  if (c.else_result) return eval_child(*c.else_result, env);
  return Value();
}

R case_expr(const Expr::Case& c, const EvalEnv& env) {
  if (c.operand) {
    // The operand is evaluated once and reused for each WHEN.
    const Value operand = ORV_TRY(eval_child(*c.operand, env));
    for (const auto& [when, then] : c.conditions) {
      const Value w = ORV_TRY(eval_child(when, env));
      // NULL matches nothing here, not even another NULL, so a NULL operand ends at ELSE. Each
      // WHEN value is still evaluated on the way, and an error in one is returned.
      if (operand.is_null() || w.is_null()) continue;
      const auto collation = text_comparison_collation(operand, w, *c.operand, when, env.scope.column_map());
      if (ORV_TRY(eval_equals(operand, w, collation))) return eval_child(then, env);
    }
    return else_branch(c, env);
  }
  for (const auto& [when, then] : c.conditions) {
    const Value w = ORV_TRY(eval_child(when, env));
    if (case_condition_holds(w)) return eval_child(then, env);
  }
  return else_branch(c, env);
}

// One overload per expression kind, so the argument type picks the arm. env is the environment for
// the children, already one level deeper than the node, and is held by reference, so an Arms must
// not outlive it.
struct Arms {
  const EvalEnv& env;

  R operator()(const Expr::Literal& n) const { return n.value; }
  R operator()(const Expr::BoundColumn& n) const { return n.value; }
  R operator()(const Expr::InputRef& n) const { return input_ref(n, env); }
  R operator()(const Expr::Column& n) const {
    // The name is looked up again at each evaluation; direct_column lets a caller do this once for
    // many rows.
    const std::size_t p = ORV_TRY(env.scope.column_map().resolve(n.name));
    return at(env.scope.row, p);
  }
  R operator()(const Expr::QualifiedColumn& n) const { return qualified_column(n, env.scope); }
  R operator()(const Expr::BinaryOp& n) const { return binary(n, env); }
  R operator()(const Expr::UnaryOp& n) const {
    const R v = eval_child(*n.expr, env);
    if (!v) return std::unexpected(v.error());
    return eval_unary_op(n.op, *v);
  }
  R operator()(const Expr::IsNull& n) const {
    const Value v = ORV_TRY(eval_child(*n.expr, env));
    return Value::boolean(v.is_null());
  }
  R operator()(const Expr::IsNotNull& n) const {
    const Value v = ORV_TRY(eval_child(*n.expr, env));
    return Value::boolean(!v.is_null());
  }
  R operator()(const Expr::Function& n) const { return eval_function_call(n.name, n.args, env); }
  R operator()(const Expr::CountStar&) const {
    return std::unexpected(SqlError::Unsupported{"COUNT(*) in non-aggregate context"});
  }
  R operator()(const Expr::InSubquery&) const { return subquery_unsupported(); }
  R operator()(const Expr::Exists&) const { return subquery_unsupported(); }
  R operator()(const Expr::ScalarSubquery&) const { return subquery_unsupported(); }
  R operator()(const Expr::InList& n) const { return eval_in_list(n, env); }
  R operator()(const Expr::InSet& n) const { return eval_in_set(n, env); }
  R operator()(const Expr::Between& n) const { return eval_between(n, env); }
  R operator()(const Expr::IsDistinctFrom& n) const { return is_distinct(n, env); }
  R operator()(const Expr::Like& n) const { return eval_like(n, env); }
  R operator()(const Expr::Case& n) const { return case_expr(n, env); }
  R operator()(const Expr::Coalesce& n) const { return coalesce(n, env); }
  R operator()(const Expr::Cast& n) const {
    Value v = ORV_TRY(eval_child(*n.expr, env));
    return eval_cast_with_interrupt(std::move(v), n.data_type, env.scope.interrupt);
  }
  R operator()(const Expr::Parameter& n) const { return parameter(n, env.scope); }
  R operator()(const Expr::WindowFunction&) const {
    return std::unexpected(SqlError::Unsupported{"window functions are only allowed in SELECT columns"});
  }
  // The value passes through unchanged. Comparisons hand the operand expressions to
  // text_comparison_collation, so the COLLATE node is visible to it there.
  R operator()(const Expr::Collate& n) const { return eval_child(*n.expr, env); }
  R operator()(const Expr::TypedNullRecord&) const { return Value(); }
  R operator()(const Expr::ArrayLiteral& n) const { return array_literal(n, env); }
  R operator()(const Expr::Quantified& n) const { return eval_quantified(n, env); }
};

}  // namespace

bool case_condition_holds(const Value& v) {
  switch (v.tag()) {
    case TypeTag::Null: return false;
    case TypeTag::Boolean: return v.as_boolean();
    case TypeTag::Integer: return v.as_integer() != 0;
    // Only INTEGER is compared with zero; a TEXT value counts as true whatever it spells, even
    // 'false'.
    default: return true;
  }
}

Result<Value, SqlError> eval_child(const Expr& expr, const EvalEnv& env) {
  // A scope without a session zone, or one already installed, goes straight to eval_expr, so the
  // detour is not repeated for each node below.
  if (env.scope.session_zone && !is_installed_scope(env.scope)) return eval_subexpr(expr, env);
  return eval_expr(expr, env);
}

// A node at depth 1999 is evaluated and one at 2000 is refused. The stack itself is looked at when
// the low three bits of the depth are all set: at depths 7, 15, 23 and so on.
Result<Value, SqlError> eval_expr(const Expr& expr, const EvalEnv& env) {
  // The stack is looked at every 8 levels: fewer levels than the reserve holds.
  if (env.depth >= kMaxEvalDepth || ((env.depth & 7) == 7 && stack_nearly_exhausted()))
    return std::unexpected(invalid_value("recursion limit exceeded"));
  // The scope and resolver are shared and only the depth changes, so whatever an arm evaluates
  // with this environment is counted one level deeper.
  const EvalEnv children{env.scope, env.resolver, env.depth + 1};
  const Arms arms{children};
  // A switch rather than std::visit, so the result is built in place.
  switch (expr.kind()) {
// The cast cannot give null, because the case has just matched the node's kind. Each case returns,
// so none falls into the next. A new kind needs both an overload in Arms and a line in this list.
#define ORV_EVAL_ARM(kind) \
  case ExprKind::kind: return arms(*expr.as<Expr::kind>());
    ORV_EVAL_ARM(Literal)
    ORV_EVAL_ARM(BoundColumn)
    ORV_EVAL_ARM(InputRef)
    ORV_EVAL_ARM(Column)
    ORV_EVAL_ARM(QualifiedColumn)
    ORV_EVAL_ARM(BinaryOp)
    ORV_EVAL_ARM(UnaryOp)
    ORV_EVAL_ARM(IsNull)
    ORV_EVAL_ARM(IsNotNull)
    ORV_EVAL_ARM(Function)
    ORV_EVAL_ARM(CountStar)
    ORV_EVAL_ARM(InSubquery)
    ORV_EVAL_ARM(InList)
    ORV_EVAL_ARM(Exists)
    ORV_EVAL_ARM(ScalarSubquery)
    ORV_EVAL_ARM(InSet)
    ORV_EVAL_ARM(Between)
    ORV_EVAL_ARM(IsDistinctFrom)
    ORV_EVAL_ARM(Like)
    ORV_EVAL_ARM(Case)
    ORV_EVAL_ARM(Coalesce)
    ORV_EVAL_ARM(Cast)
    ORV_EVAL_ARM(Parameter)
    ORV_EVAL_ARM(WindowFunction)
    ORV_EVAL_ARM(Collate)
    ORV_EVAL_ARM(TypedNullRecord)
    ORV_EVAL_ARM(ArrayLiteral)
    ORV_EVAL_ARM(Quantified)
#undef ORV_EVAL_ARM
  }
  unreachable("expression kind outside the tree's variants");
}

std::optional<std::size_t> direct_column(const Expr& expr, const ColumnMap& columns) {
  // Starting as an error makes any other kind of expression end in the empty result below; the
  // error itself is dropped.
  Result<std::size_t, SqlError> p = std::unexpected(SqlError::Unsupported{""});
  if (const auto* c = expr.as<Expr::Column>()) {
    p = columns.resolve(c->name);
  } else if (const auto* q = expr.as<Expr::QualifiedColumn>()) {
    // The name alone decides, as no scope is at hand to tell where these qualifiers would lead.
    if (ascii_iequals(q->table, "new") || ascii_iequals(q->table, "old") || ascii_iequals(q->table, "excluded")) {
      return std::nullopt;
    }
    p = columns.resolve_qualified(q->table, q->column);
  }
  // The reason for a failed lookup is lost here; a caller that goes on to eval_expr gets it from
  // there.
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace orvanta::sql::eval
