// Aggregate calls lifted out of expressions into trailing row positions.
#include "sql/select/aggregate/aggregate_hoist.h"

#include <variant>

#include "sql/eval/collation.h"
#include "sql/frontend/expr.h"
#include "sql/frontend/expr_walk.h"

namespace orvanta::sql::select {

namespace {

// Moves aggregate calls out of an expression tree into a shared list and leaves positional
// references in their places. visit handles one node: an aggregate call is replaced whole, while
// another node is dispatched through children to its subexpressions, which come back to visit.
// Calls are listed in the order the walk meets them, and that order fixes their row positions.
class Hoister {
 public:
  Hoister(std::vector<Expr>& hoisted, std::size_t row_width, const ColumnMap& columns)
      : hoisted_(hoisted), row_width_(row_width), columns_(columns) {}

  std::size_t count() const noexcept { return count_; }

  void visit(Expr& e) {
    // The walk stops at an aggregate, so its arguments and FILTER move along untouched and still
    // name source columns.
    if (is_aggregate_call(e)) {
      // Read before the call is moved away below, since afterwards `e` no longer holds the
      // expression.
      const Collation c = eval::expr_collation(e, columns_).value_or(Collation::Binary);
      // The position uses the list's size before the push: with row_width_ 3 and two calls already
      // listed, this one gets position 5.
      Expr ref = Expr::InputRef{row_width_ + hoisted_.size(), c};
      hoisted_.push_back(std::move(e));
      e = std::move(ref);
      ++count_;
      return;
    }
    // A node type without its own children overload lands in the empty template at the end, so a
    // new node with subexpressions needs an overload, or aggregates inside it stay in place.
    std::visit([this](auto& n) { children(n); }, e.node);
  }

 private:
  static bool is_aggregate_call(const Expr& e) {
    if (e.is<Expr::CountStar>()) return true;
    const auto* f = e.as<Expr::Function>();
    return f != nullptr && frontend::is_aggregate_function_name(f->name, f->args.size());
  }

  void boxed(frontend::Boxed<Expr>& b) {
    if (b) visit(*b);
  }
  void list(std::vector<Expr>& items) {
    for (Expr& e : items) visit(e);
  }

  void children(Expr::BinaryOp& n) { boxed(n.left), boxed(n.right); }
  void children(Expr::IsDistinctFrom& n) { boxed(n.left), boxed(n.right); }
  void children(Expr::UnaryOp& n) { boxed(n.expr); }
  void children(Expr::IsNull& n) { boxed(n.expr); }
  void children(Expr::IsNotNull& n) { boxed(n.expr); }
  void children(Expr::Cast& n) { boxed(n.expr); }
  void children(Expr::Collate& n) { boxed(n.expr); }
  void children(Expr::InSet& n) { boxed(n.expr); }
  void children(Expr::Function& n) { list(n.args), boxed(n.filter); }
  void children(Expr::InList& n) { boxed(n.expr), list(n.list); }
  void children(Expr::Between& n) { boxed(n.expr), boxed(n.low), boxed(n.high); }
  void children(Expr::Like& n) { boxed(n.expr), boxed(n.pattern), boxed(n.escape); }
  void children(Expr::Coalesce& n) { list(n.args); }
  void children(Expr::ArrayLiteral& n) { list(n.elements); }
  void children(Expr::Case& n) {
    boxed(n.operand);
    for (auto& [when, then] : n.conditions) visit(when), visit(then);
    boxed(n.else_result);
  }
  void children(Expr::Quantified& n) {
    boxed(n.left);
    if (auto* array = std::get_if<Expr::Quantified::Array>(&n.right)) boxed(array->expr);
  }
  // The window call itself stays; only aggregates within its parts are lifted.
  void children(Expr::WindowFunction& n) {
    list(n.args);
    list(n.spec.partition_by);
    for (frontend::OrderByItem& item : n.spec.order_by) visit(item.expr);
  }
  // Leaves, and subqueries, which are never entered.
  template <class T>
  void children(T&) {}

  std::vector<Expr>& hoisted_;
  const std::size_t row_width_;
  const ColumnMap& columns_;
  // Kept apart from hoisted_.size(), as the list may already hold calls from earlier expressions.
  std::size_t count_ = 0;
};

}  // namespace

std::size_t hoist_aggregate_calls(Expr& expr, std::vector<Expr>& hoisted, std::size_t row_width,
                                  const ColumnMap& columns) {
  Hoister hoister(hoisted, row_width, columns);
  hoister.visit(expr);
  return hoister.count();
}

}  // namespace orvanta::sql::select
