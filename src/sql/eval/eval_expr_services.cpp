// EvalExprServices.
#include "sql/eval/eval_expr_services.h"

#include "common/never_destroyed.h"
#include "sql/rows/column_map.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/expr.h"

namespace orvanta::sql::eval {

namespace {

using frontend::BinaryOperator;

// Declared ahead because the walk is mutually recursive: walk() dispatches on the node, and the
// visitor comes back through walk_list and walk_boxed for the children.
void walk_list(const std::vector<Expr>& list, std::vector<ExprColumnRef>& out);

void walk(const Expr& e, std::vector<ExprColumnRef>& out);

// An absent optional part, such as a FILTER, an ESCAPE or an ELSE, adds nothing.
void walk_boxed(const frontend::Boxed<Expr>& e, std::vector<ExprColumnRef>& out) {
  if (e) walk(*e, out);
}

void walk_list(const std::vector<Expr>& list, std::vector<ExprColumnRef>& out) {
  for (const Expr& e : list) walk(e, out);
}

// Column references in walk order: the operands of a node left to right.
// Subquery bodies are not entered: stored expressions hold none.
struct RefWalk {
  // A reference, so the const call operators can still append. A column used twice is listed
  // twice.
  std::vector<ExprColumnRef>& out;
  // An empty table name marks an unqualified reference.
  void operator()(const Expr::Column& n) const { out.push_back({"", n.name}); }
  void operator()(const Expr::QualifiedColumn& n) const { out.push_back({n.table, n.column}); }
  void operator()(const Expr::BinaryOp& n) const { walk_boxed(n.left, out), walk_boxed(n.right, out); }
  void operator()(const Expr::UnaryOp& n) const { walk_boxed(n.expr, out); }
  void operator()(const Expr::IsNull& n) const { walk_boxed(n.expr, out); }
  void operator()(const Expr::IsNotNull& n) const { walk_boxed(n.expr, out); }
  void operator()(const Expr::Function& n) const { walk_list(n.args, out), walk_boxed(n.filter, out); }
  void operator()(const Expr::InSubquery& n) const { walk_boxed(n.expr, out); }
  void operator()(const Expr::InList& n) const { walk_boxed(n.expr, out), walk_list(n.list, out); }
  void operator()(const Expr::InSet& n) const { walk_boxed(n.expr, out); }
  void operator()(const Expr::Between& n) const {
    walk_boxed(n.expr, out), walk_boxed(n.low, out), walk_boxed(n.high, out);
  }
  void operator()(const Expr::IsDistinctFrom& n) const { walk_boxed(n.left, out), walk_boxed(n.right, out); }
  void operator()(const Expr::Like& n) const {
    walk_boxed(n.expr, out), walk_boxed(n.pattern, out), walk_boxed(n.escape, out);
  }
  // CASE a WHEN b THEN c ELSE d END yields a, b, c, d.
  void operator()(const Expr::Case& n) const {
    walk_boxed(n.operand, out);
    for (const auto& [when, then] : n.conditions) walk(when, out), walk(then, out);
    walk_boxed(n.else_result, out);
  }
  void operator()(const Expr::Coalesce& n) const { walk_list(n.args, out); }
  void operator()(const Expr::Cast& n) const { walk_boxed(n.expr, out); }
  void operator()(const Expr::WindowFunction& n) const { walk_list(n.args, out); }
  void operator()(const Expr::Collate& n) const { walk_boxed(n.expr, out); }
  void operator()(const Expr::ArrayLiteral& n) const { walk_list(n.elements, out); }
  void operator()(const Expr::Quantified& n) const {
    walk_boxed(n.left, out);
    // Only the array form has an expression to walk here; any other right side adds nothing.
    if (const auto* a = std::get_if<Expr::Quantified::Array>(&n.right)) walk_boxed(a->expr, out);
  }
  // Catches every node type without an overload above. A new node type with child expressions
  // would still compile, but its columns would be silently left out until it gets its own
  // overload.
  template <class T>
  void operator()(const T&) const {}
};

void walk(const Expr& e, std::vector<ExprColumnRef>& out) { std::visit(RefWalk{out}, e.node); }

// Accepts only a bare reference: a column inside a cast or COLLATE gives none.
std::optional<ExprColumnRef> column_ref(const Expr& e) {
  if (const auto* c = e.as<Expr::Column>()) return ExprColumnRef{"", c->name};
  if (const auto* q = e.as<Expr::QualifiedColumn>()) return ExprColumnRef{q->table, q->column};
  return std::nullopt;
}

// Looks at the literal node alone, with no folding, so a literal under a unary operator gives
// none.
std::optional<std::int64_t> integer_literal(const Expr& e) {
  const auto* lit = e.as<Expr::Literal>();
  if (lit == nullptr || !lit->value.is(TypeTag::Integer)) return std::nullopt;
  return lit->value.as_integer();
}

// The result points into `e` and is valid only as long as `e` is.
const Expr::BinaryOp* binary_of(const Expr& e, BinaryOperator op) {
  const auto* b = e.as<Expr::BinaryOp>();
  return b != nullptr && b->op == op ? b : nullptr;
}

// column * k or k * column.
std::optional<ExprArithmetic> scaled_column(const Expr& e) {
  const auto* mul = binary_of(e, BinaryOperator::Mul);
  if (mul == nullptr) return std::nullopt;
  auto col = column_ref(*mul->left);
  auto k = integer_literal(*mul->right);
  // Both halves are read again for the swapped order, never mixed with the first try. For 3 * x
  // the first try finds neither, then the swap gives x and 3; for x * y neither order has a
  // literal, so the result is none.
  if (!col || !k) {
    col = column_ref(*mul->right);
    k = integer_literal(*mul->left);
  }
  if (!col || !k) return std::nullopt;
  ExprArithmetic a;
  a.first = std::move(*col);
  a.factor = *k;
  return a;
}

}  // namespace

void EvalExprServices::column_refs(const Expr& expr, std::vector<ExprColumnRef>& out) const {
  walk(expr, out);
}

// Recognises x * 2, x * 2 + 5 and x + y, trying the product first. Any other shape gives none,
// including x + 5, which has no product, and 5 + x * 2, where the literal stands on the left.
std::optional<ExprArithmetic> EvalExprServices::arithmetic(const Expr& expr) const {
  if (auto scaled = scaled_column(expr)) return scaled;
  const auto* add = binary_of(expr, BinaryOperator::Add);
  if (add == nullptr) return std::nullopt;
  if (const auto offset = integer_literal(*add->right)) {
    if (auto scaled = scaled_column(*add->left)) {
      // For x * 2 + 5 the product has already set factor 2, and this adds offset 5.
      scaled->offset = *offset;
      return scaled;
    }
  }
  // Also reached when the right side is a literal but the left is no product; the literal is not a
  // column, so the result is then none.
  auto first = column_ref(*add->left);
  auto second = column_ref(*add->right);
  if (!first || !second) return std::nullopt;
  ExprArithmetic a;
  a.kind = ExprArithmetic::Kind::ColumnSum;
  a.first = std::move(*first);
  a.second = std::move(*second);
  return a;
}

// Without a scope the expression sees no columns and an empty row. No session zone is set either
// way, so evaluation uses whatever zone the thread has installed.
Result<Value, SqlError> EvalExprServices::eval(const Expr& expr, const RowScope* scope,
                                               const CancelFlag* cancel) const {
  EvalScope s;
  if (scope != nullptr) {
    // Borrowed from the caller's scope, which must outlive this call.
    s.columns = &scope->columns;
    s.row = scope->row;
  }
  s.interrupt = cancel;
  // Checked before any evaluation, so a statement already cancelled gets the error even for an
  // expression that would finish at once.
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  // The null resolver means no subquery results are supplied.
  return eval_expr_in_context(expr, EvalEnv{s, nullptr});
}

const EvalExprServices& EvalExprServices::instance() {
  // Built on the first call; concurrent first calls still construct a single instance.
  static const NeverDestroyed<EvalExprServices> services;
  return *services;
}

}  // namespace orvanta::sql::eval
