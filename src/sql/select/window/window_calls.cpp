// Window-call detection in select-list expressions.
#include "sql/select/window/window_calls.h"

#include <variant>

#include "sql/frontend/expr.h"

namespace orvanta::sql::select {

namespace {

// Searches an expression tree for a window call by recursion. expr_contains_window_function
// dispatches on the node's kind and sends child lists through any_of and boxed children through
// boxed_has, and both call it again for each child. The search ends at the first call found, and a
// node kind without a branch of its own answers false with its children left unread.
bool any_of(const std::vector<Expr>& list) {
  for (const Expr& e : list) {
    if (expr_contains_window_function(e)) return true;
  }
  return false;
}

// A null box holds no call, so optional children such as a CASE operand or its ELSE can be passed
// unchecked.
bool boxed_has(const frontend::Boxed<Expr>& e) { return e && expr_contains_window_function(*e); }

}  // namespace

bool expr_contains_window_function(const Expr& expr) {
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::WindowFunction>) {
          return true;
        } else if constexpr (std::is_same_v<T, Expr::BinaryOp> || std::is_same_v<T, Expr::IsDistinctFrom>) {
          return boxed_has(n.left) || boxed_has(n.right);
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull> || std::is_same_v<T, Expr::Cast>) {
          return boxed_has(n.expr);
        } else if constexpr (std::is_same_v<T, Expr::Function> || std::is_same_v<T, Expr::Coalesce>) {
          return any_of(n.args);
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          return any_of(n.elements);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (boxed_has(n.operand) || boxed_has(n.else_result)) return true;
          for (const auto& [when, then] : n.conditions) {
            if (expr_contains_window_function(when) || expr_contains_window_function(then)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          if (boxed_has(n.left)) return true;
          const auto* array = std::get_if<Expr::Quantified::Array>(&n.right);
          // For a right side that is not an array, such as a subquery, get_if gives null and the
          // left operand alone has decided.
          return array != nullptr && boxed_has(array->expr);
        } else {
          return false;
        }
      },
      expr.node);
}

}  // namespace orvanta::sql::select
