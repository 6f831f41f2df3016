// The one instantiation of the boxes of the recursive syntax-tree nodes.
#include "sql/parser/ast.h"

#include <memory>
#include <vector>

namespace orvanta::sql::parser {

Expr::Expr(ExprNode n, uint32_t d) : node(std::move(n)), depth(d) {}
Expr::Expr(const Expr&) = default;
Expr::Expr(Expr&&) noexcept = default;
Expr& Expr::operator=(const Expr&) = default;
Expr& Expr::operator=(Expr&&) noexcept = default;
Expr::~Expr() = default;

Statement::Statement(StatementNode n) : node(std::move(n)) {}
Statement::Statement(const Statement&) = default;
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(const Statement&) = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

// A chain a + b + c ... is as tall as it is long, and destroying it one
// level per frame can overflow a small thread stack well inside the parser's
// height limit. The binary operands are moved onto a list instead, so each
// node is destroyed with its binary children already gone.
template <>
Box<Expr>::~Box() {
  if (!ptr_ || ptr_->as<BinaryExpr>() == nullptr) return;
  std::vector<std::unique_ptr<Expr>> pending;
  pending.push_back(std::move(ptr_));
  while (!pending.empty()) {
    std::unique_ptr<Expr> node = std::move(pending.back());
    pending.pop_back();
    if (auto* b = node->as<BinaryExpr>()) {
      if (b->left.ptr_) pending.push_back(std::move(b->left.ptr_));
      if (b->right.ptr_) pending.push_back(std::move(b->right.ptr_));
    }
  }
}

template class Box<DataType>;
template class Box<Expr>;
template class Box<Query>;
template class Box<Select>;
template class Box<SetExpr>;
template class Box<TableFactor>;
template class Box<TableWithJoins>;
template class Box<Statement>;

}  // namespace orvanta::sql::parser
