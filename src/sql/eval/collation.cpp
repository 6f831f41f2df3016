// Collation lookups over expressions and eval_equals.
#include "sql/eval/collation.h"

#include "sql/rows/column_map.h"
#include "sql/eval/operators.h"
#include "sql/frontend/expr.h"
#include "sql/frontend/query.h"
#include "sql/value/value_compare.h"

namespace orvanta::sql::eval {

namespace {

using OptCollation = std::optional<Collation>;

OptCollation first_of(const std::vector<Expr>& list);

// An absent child, such as a CASE without ELSE, contributes no collation.
OptCollation boxed(const frontend::Boxed<Expr>& e) {
  return e ? expr_explicit_collation(*e) : std::nullopt;
}

OptCollation first_of(const std::vector<Expr>& list) {
  for (const Expr& e : list) {
    if (auto c = expr_explicit_collation(e)) return c;
  }
  return std::nullopt;
}

// Runs the steps from left to right and stops calling them once one has answered: the comma fold
// fixes the order, and the conditional skips the later calls.
template <class... F>
OptCollation first_answer(F&&... steps) {
  OptCollation out;
  ((out = out ? out : steps()), ...);
  return out;
}

// Finds the first COLLATE in an expression, depth first and in the order each overload lists its
// children. In (a COLLATE NOCASE) = (b COLLATE RTRIM) the answer is NOCASE. The walk recurses
// through expr_explicit_collation, which visits each child with this type again.
struct ExplicitWalk {
  // The outermost COLLATE wins; its operand is not searched.
  OptCollation operator()(const Expr::Collate& n) const { return n.collation; }
  OptCollation operator()(const Expr::BinaryOp& n) const {
    return first_answer([&] { return boxed(n.left); }, [&] { return boxed(n.right); });
  }
  OptCollation operator()(const Expr::UnaryOp& n) const { return boxed(n.expr); }
  OptCollation operator()(const Expr::IsNull& n) const { return boxed(n.expr); }
  OptCollation operator()(const Expr::IsNotNull& n) const { return boxed(n.expr); }
  OptCollation operator()(const Expr::Function& n) const {
    return first_answer([&] { return first_of(n.args); }, [&] { return boxed(n.filter); });
  }
  // Only the tested expression is searched; a COLLATE inside the subquery has no effect here.
  OptCollation operator()(const Expr::InSubquery& n) const { return boxed(n.expr); }
  OptCollation operator()(const Expr::InList& n) const {
    return first_answer([&] { return boxed(n.expr); }, [&] { return first_of(n.list); });
  }
  OptCollation operator()(const Expr::InSet& n) const { return boxed(n.expr); }
  OptCollation operator()(const Expr::Between& n) const {
    return first_answer([&] { return boxed(n.expr); }, [&] { return boxed(n.low); },
                        [&] { return boxed(n.high); });
  }
  OptCollation operator()(const Expr::IsDistinctFrom& n) const {
    return first_answer([&] { return boxed(n.left); }, [&] { return boxed(n.right); });
  }
  OptCollation operator()(const Expr::Like& n) const {
    return first_answer([&] { return boxed(n.expr); }, [&] { return boxed(n.pattern); },
                        [&] { return boxed(n.escape); });
  }
  OptCollation operator()(const Expr::Case& n) const {
    if (auto c = boxed(n.operand)) return c;
    for (const auto& [when, then] : n.conditions) {
      if (auto c = expr_explicit_collation(when)) return c;
      if (auto c = expr_explicit_collation(then)) return c;
    }
    return boxed(n.else_result);
  }
  OptCollation operator()(const Expr::Coalesce& n) const { return first_of(n.args); }
  OptCollation operator()(const Expr::Cast& n) const { return boxed(n.expr); }
  // Only the arguments are searched, not the window's other parts.
  OptCollation operator()(const Expr::WindowFunction& n) const { return first_of(n.args); }
  OptCollation operator()(const Expr::ArrayLiteral& n) const { return first_of(n.elements); }
  OptCollation operator()(const Expr::Quantified& n) const {
    if (auto c = boxed(n.left)) return c;
    if (const auto* a = std::get_if<Expr::Quantified::Array>(&n.right)) return boxed(a->expr);
    return std::nullopt;
  }
  // Leaves: literals, columns, parameters, subqueries, COUNT(*), ...
  template <class T>
  OptCollation operator()(const T&) const {
    return std::nullopt;
  }
};

// The collation of the column a reference (or a cast over one) names.
OptCollation column_collation(const Expr& e, const ColumnMap& columns) {
  if (const auto* b = e.as<Expr::BoundColumn>()) return b->collation;
  if (const auto* r = e.as<Expr::InputRef>()) return r->collation;
  if (const auto* c = e.as<Expr::Column>()) {
    auto p = columns.resolve(c->name);
    return p ? OptCollation(columns.collation(*p)) : std::nullopt;
  }
  if (const auto* q = e.as<Expr::QualifiedColumn>()) {
    auto p = columns.resolve_qualified(q->table, q->column);
    return p ? OptCollation(columns.collation(*p)) : std::nullopt;
  }
  if (const auto* cast = e.as<Expr::Cast>()) {
    const OptCollation inner = column_collation(*cast->expr, columns);
    // IntervalLength has meaning only while the value is an interval, so a cast to TEXT drops it.
    // Other collations survive every cast.
    if (inner == Collation::IntervalLength && cast->data_type.tag() != TypeTag::Interval) {
      return std::nullopt;
    }
    return inner;
  }
  return std::nullopt;
}

// A bound reference that carries a collation, looking through casts.
bool carries_bound_collation(const Expr& e) {
  const Expr* at = &e;
  while (const auto* cast = at->as<Expr::Cast>()) at = cast->expr.get();
  // Any BoundColumn counts, without a look at its collation. Answering true too often only costs
  // comparison_collation its shortcut, whereas a wrong false would lose a collation.
  if (at->is<Expr::BoundColumn>()) return true;
  const auto* r = at->as<Expr::InputRef>();
  return r != nullptr && r->collation.has_value();
}

// Reduces an answer to the two collations that comparisons here act on; any other becomes none.
OptCollation selecting(OptCollation c) {
  if (c == Collation::NoCase || c == Collation::Rtrim) return c;
  return std::nullopt;
}

}  // namespace

OptCollation expr_explicit_collation(const Expr& expr) { return std::visit(ExplicitWalk{}, expr.node); }

OptCollation expr_column_collation(const Expr& expr, const ColumnMap& columns) {
  return column_collation(expr, columns);
}

// Returns the collation as found, without the reduction that comparison_collation applies.
OptCollation expr_collation(const Expr& expr, const ColumnMap& columns) {
  if (auto c = expr_explicit_collation(expr)) return c;
  return expr_column_collation(expr, columns);
}

// An explicit COLLATE on either side beats a column's collation, and within each kind the left
// side goes first. A NOCASE column compared with 'x' COLLATE RTRIM therefore uses RTRIM. The first
// collation found ends the search even when `selecting` turns it into none, so the right side is
// not asked after that.
OptCollation comparison_collation(const Expr& left, const Expr& right, const ColumnMap& columns) {
  if (auto l = expr_explicit_collation(left)) return selecting(l);
  if (auto r = expr_explicit_collation(right)) return selecting(r);
  // Shortcut: without collated columns in the scope only a bound reference can
  // contribute one; the answer is the same.
  if (!columns.has_collations() && !carries_bound_collation(left) &&
      !carries_bound_collation(right)) {
    return std::nullopt;
  }
  if (auto l = column_collation(left, columns)) return selecting(l);
  return selecting(column_collation(right, columns));
}

// Looks at the values' actual types first, so a collation is worked out only when both are TEXT.
OptCollation text_comparison_collation(const Value& lv, const Value& rv, const Expr& left, const Expr& right,
                                       const ColumnMap& columns) {
  if (!lv.is(TypeTag::Text) || !rv.is(TypeTag::Text)) return std::nullopt;
  return comparison_collation(left, right, columns);
}

// Gives a plain yes or no: a comparison that yields NULL counts as not equal. With NOCASE 'abc'
// equals 'ABC'; for values other than two TEXTs the collation is ignored, and errors of the
// operator are passed on.
Result<bool, SqlError> eval_equals(const Value& left, const Value& right, OptCollation collation) {
  if (collation && left.is(TypeTag::Text) && right.is(TypeTag::Text)) {
    return compare_text_collated(collation, left.as_text(), right.as_text()) == 0;
  }
  const Value eq = ORV_TRY(eval_binary_op(left, BinaryOperator::Eq, right, nullptr));
  return eq.is(TypeTag::Boolean) && eq.as_boolean();
}

// Arrays are searched to any depth, and an empty array gives false.
bool value_contains_interval(const Value& v) {
  if (v.is(TypeTag::Interval)) return true;
  if (!v.is(TypeTag::Array)) return false;
  for (const Value& e : v.as_array()) {
    if (value_contains_interval(e)) return true;
  }
  return false;
}

}  // namespace orvanta::sql::eval
