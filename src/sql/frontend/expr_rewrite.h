// The child walk shared by the passes that rewrite column qualifiers in place
// (pseudo rows, DML target aliases). Each pass handles its own node kinds, then
// lets this walk reach every child expression, subquery and window
// specification of a node. Only the frontend's rewriting passes include it.
#pragma once

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

// Calls on_expr(Expr&) for each child expression of `e`, on_subquery(SelectStmt&)
// for each subquery and on_window(WindowSpec&) for a window specification, in
// the order they stand; stops at the first error. Leaves have no children.
template <class OnExpr, class OnSubquery, class OnWindow>
Result<void, SqlError> rewrite_children(Expr& e, OnExpr&& on_expr, OnSubquery&& on_subquery,
                                        OnWindow&& on_window) {
  using Unit = Result<void, SqlError>;
  const auto exprs = [&](std::vector<Expr>& list) -> Unit {
    for (Expr& x : list) ORV_CHECK(on_expr(x));
    return {};
  };
  const auto boxed = [&](Boxed<Expr>& x) -> Unit { return x ? on_expr(*x) : Unit{}; };
  return std::visit(
      [&](auto& n) -> Unit {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::BinaryOp> || std::is_same_v<T, Expr::IsDistinctFrom>) {
          ORV_CHECK(on_expr(*n.left));
          return on_expr(*n.right);
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull> || std::is_same_v<T, Expr::Cast> ||
                             std::is_same_v<T, Expr::Collate> || std::is_same_v<T, Expr::InSet>) {
          return on_expr(*n.expr);
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          ORV_CHECK(exprs(n.args));
          return boxed(n.filter);
        } else if constexpr (std::is_same_v<T, Expr::InSubquery>) {
          ORV_CHECK(on_expr(*n.expr));
          return on_subquery(*n.subquery);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          ORV_CHECK(on_expr(*n.expr));
          return exprs(n.list);
        } else if constexpr (std::is_same_v<T, Expr::Exists> || std::is_same_v<T, Expr::ScalarSubquery>) {
          return on_subquery(*n.subquery);
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          ORV_CHECK(on_expr(*n.expr));
          ORV_CHECK(on_expr(*n.low));
          return on_expr(*n.high);
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          ORV_CHECK(on_expr(*n.expr));
          ORV_CHECK(on_expr(*n.pattern));
          return boxed(n.escape);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          ORV_CHECK(boxed(n.operand));
          for (auto& [condition, result] : n.conditions) {
            ORV_CHECK(on_expr(condition));
            ORV_CHECK(on_expr(result));
          }
          return boxed(n.else_result);
        } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
          return exprs(n.args);
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          return exprs(n.elements);
        } else if constexpr (std::is_same_v<T, Expr::WindowFunction>) {
          ORV_CHECK(exprs(n.args));
          return on_window(n.spec);
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          ORV_CHECK(on_expr(*n.left));
          if (auto* sub = std::get_if<Expr::Quantified::Subquery>(&n.right)) return on_subquery(*sub->query);
          return on_expr(*std::get<Expr::Quantified::Array>(n.right).expr);
        } else {
          // Literals, parameters, columns, input references, COUNT(*), typed
          // null records.
          return Unit{};
        }
      },
      e.node);
}

// Whether `e` holds a qualified column, a subquery or an OVER clause: the
// only places the qualifier passes rewrite. Depth is bounded by the
// parser's nesting limit.
inline bool may_hold_qualifier(Expr& e) {
  if (e.as<Expr::QualifiedColumn>()) return true;
  bool found = false;
  (void)rewrite_children(
      e,
      [&](Expr& x) -> Result<void, SqlError> {
        found = found || may_hold_qualifier(x);
        return {};
      },
      [&](SelectStmt&) -> Result<void, SqlError> {
        found = true;
        return {};
      },
      [&](WindowSpec&) -> Result<void, SqlError> {
        found = true;
        return {};
      });
  return found;
}

// Rewrites each select item's expression with on_expr, which changes only
// qualified columns; an item without alias keeps its written output name when
// the rewrite changes its text. Items with nothing to rewrite are not
// rendered, so a huge literal is not copied twice for its name.
template <class OnExpr>
Result<void, SqlError> rewrite_items(std::vector<SelectItem>& list, OnExpr&& on_expr) {
  for (SelectItem& item : list) {
    SelectItem::Expression* e = item.expression();
    if (!e) continue;
    if (e->alias || !may_hold_qualifier(e->expr)) {
      ORV_CHECK(on_expr(e->expr));
      continue;
    }
    std::string before = e->expr.to_sql();
    ORV_CHECK(on_expr(e->expr));
    if (e->expr.to_sql() != before) e->alias = std::move(before);
  }
  return {};
}

}  // namespace orvanta::sql::frontend
