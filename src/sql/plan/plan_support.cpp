/*
 * Answers questions about expression trees by walking them: which column a node names, whether its
 * value can change from row to row, and whether two expressions are the same. Sameness comes in
 * two strengths, both decided on text: `expr_text_equal` compares debug renderings as they are,
 * while `normalized_expr_text` builds its own rendering that evens out name case, qualifiers and
 * operand order.
 */
#include "sql/plan/plan_support.h"

#include <algorithm>
#include <vector>

#include "common/identifier.h"
#include "sql/frontend/expr_placement.h"
#include "sql/frontend/lowering_support.h"
#include "sql/frontend/tree_debug.h"
#include "sql/value/value_debug.h"

namespace orvanta::sql::plan {

using frontend::BinaryOperator;

// The view points into the name held by the expression node, so it must not outlive `e`.
std::optional<std::string_view> column_ref_name(const Expr& e) {
  if (const auto* c = e.as<Expr::Column>()) return std::string_view(c->name);
  if (const auto* q = e.as<Expr::QualifiedColumn>()) return std::string_view(q->column);
  return std::nullopt;
}

std::optional<std::size_t> find_column(const TableSchema& table, std::string_view name) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (eq_ignore_ascii_case(table.columns[i].name, name)) return i;
  }
  return std::nullopt;
}

bool expr_is_constant(const Expr& e) {
  auto all = [](const std::vector<Expr>& list) {
    // An empty list counts as constant, so `ARRAY[]` is constant and a call without arguments
    // depends on the determinism check alone.
    return std::all_of(list.begin(), list.end(), [](const Expr& x) { return expr_is_constant(x); });
  };
  switch (e.kind()) {
    case ExprKind::Literal:
    case ExprKind::BoundColumn:
    // Constant here means the same for every row, not known from the tree: a parameter qualifies
    // although its value arrives with the run.
    case ExprKind::Parameter:
    case ExprKind::TypedNullRecord: return true;
    case ExprKind::BinaryOp: {
      const auto& b = *e.as<Expr::BinaryOp>();
      return expr_is_constant(*b.left) && expr_is_constant(*b.right);
    }
    case ExprKind::IsDistinctFrom: {
      const auto& b = *e.as<Expr::IsDistinctFrom>();
      return expr_is_constant(*b.left) && expr_is_constant(*b.right);
    }
    case ExprKind::UnaryOp: return expr_is_constant(*e.as<Expr::UnaryOp>()->expr);
    case ExprKind::IsNull: return expr_is_constant(*e.as<Expr::IsNull>()->expr);
    case ExprKind::IsNotNull: return expr_is_constant(*e.as<Expr::IsNotNull>()->expr);
    case ExprKind::Cast: return expr_is_constant(*e.as<Expr::Cast>()->expr);
    case ExprKind::Collate: return expr_is_constant(*e.as<Expr::Collate>()->expr);
    case ExprKind::Function: {
      // A volatile call (RANDOM(), the clock) has a value of its own per row.
      const auto& f = *e.as<Expr::Function>();
      if (f.filter || f.distinct) return false;
      if (e.contains_aggregate(true)) return false;
      // The call itself and its arguments both have to qualify: a deterministic function over a
      // column still changes with the row. The name is put in upper case for the lookup.
      return frontend::is_deterministic_call(frontend::upper_ascii(f.name), f.args) && all(f.args);
    }
    case ExprKind::InList: {
      const auto& i = *e.as<Expr::InList>();
      return expr_is_constant(*i.expr) && all(i.list);
    }
    case ExprKind::Between: {
      const auto& b = *e.as<Expr::Between>();
      return expr_is_constant(*b.expr) && expr_is_constant(*b.low) && expr_is_constant(*b.high);
    }
    case ExprKind::Like: {
      const auto& l = *e.as<Expr::Like>();
      return expr_is_constant(*l.expr) && expr_is_constant(*l.pattern) &&
             (!l.escape || expr_is_constant(*l.escape));
    }
    case ExprKind::Case: {
      const auto& c = *e.as<Expr::Case>();
      // A CASE is constant only when every part is, including branches that might never be taken.
      // A missing operand or ELSE does not count against it.
      if (c.operand && !expr_is_constant(*c.operand)) return false;
      for (const auto& [w, t] : c.conditions) {
        if (!expr_is_constant(w) || !expr_is_constant(t)) return false;
      }
      return !c.else_result || expr_is_constant(*c.else_result);
    }
    case ExprKind::Coalesce: return all(e.as<Expr::Coalesce>()->args);
    case ExprKind::ArrayLiteral: return all(e.as<Expr::ArrayLiteral>()->elements);
    // Kinds not listed above count as depending on the row, so a new expression kind is treated as
    // non-constant until it is added here.
    default: return false;
  }
}

bool expr_text_equal(const Expr& a, const Expr& b) {
  return frontend::debug_string(a) == frontend::debug_string(b);
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z are folded, in line with the ASCII comparison in `find_column`.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void render(const Expr& e, std::string& out, int depth) {
  // The depth limit bounds this function's own recursion. Below it the debug text is used as it
  // is, so differences in name case or operand order that deep keep two expressions apart.
  if (depth > 200) {
    out += frontend::debug_string(e);
    return;
  }
  if (const auto* l = e.as<Expr::Literal>()) {
    out += "lit(" + value_debug_string(l->value) + ")";
  } else if (const auto* c = e.as<Expr::Column>()) {
    out += "col(" + lower(c->name) + ")";
  } else if (const auto* q = e.as<Expr::QualifiedColumn>()) {
    // With the qualifier dropped, `t.a` and `u.a` render alike, so the text tells columns apart
    // only within one table.
    out += "col(" + lower(q->column) + ")";
  } else if (const auto* f = e.as<Expr::Function>(); f != nullptr && !f->filter && !f->distinct) {
    // A call with FILTER or DISTINCT does not come here but falls through to the debug text, which
    // keeps it from being equal to the plain call.
    out += "fn(" + lower(f->name);
    for (const Expr& a : f->args) {
      out += ",";
      render(a, out, depth + 1);
    }
    out += ")";
  } else if (const auto* b = e.as<Expr::BinaryOp>()) {
    std::string l, r;
    // The operands go into strings of their own so that they can be compared and swapped before
    // being joined.
    render(*b->left, l, depth + 1);
    render(*b->right, r, depth + 1);
    const bool commutative = b->op == BinaryOperator::Add || b->op == BinaryOperator::Mul ||
                             b->op == BinaryOperator::And || b->op == BinaryOperator::Or;
    // `B + a` and `A + b` both put `col(a)` before `col(b)`. Operands are only swapped within one
    // node, never regrouped, so `a + (b + c)` and `(a + b) + c` stay different. For other
    // operators such as `-` the order matters and is kept.
    if (commutative && r < l) std::swap(l, r);
    out += std::string("bin(") + frontend::binary_operator_name(b->op) + "," + l + "," + r + ")";
  } else if (const auto* u = e.as<Expr::UnaryOp>()) {
    out += std::string("un(") + frontend::unary_operator_name(u->op) + ",";
    render(*u->expr, out, depth + 1);
    out += ")";
  } else if (const auto* c = e.as<Expr::Cast>()) {
    out += "cast(";
    render(*c->expr, out, depth + 1);
    // The type's dimension is part of the text, so casts that differ only in it are not equal.
    out += "," + std::to_string(static_cast<int>(c->data_type.tag())) + ":" +
           std::to_string(c->data_type.dim()) + ")";
  } else if (const auto* c = e.as<Expr::Collate>()) {
    out += "coll(";
    render(*c->expr, out, depth + 1);
    out += "," + std::to_string(static_cast<int>(c->collation)) + ")";
  } else {
    // Normalising stops at such a node: everything beneath it keeps its spelling and order, so two
    // equivalent expressions may render differently here.
    out += "other(" + frontend::debug_string(e) + ")";
  }
}

}  // namespace

std::string normalized_expr_text(const Expr& e) {
  std::string out;
  render(e, out, 0);
  return out;
}

}  // namespace orvanta::sql::plan
