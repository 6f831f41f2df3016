// The one instantiation of the boxes of the recursive syntax-tree nodes.
#include "sql/parser/ast.h"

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

template class Box<DataType>;
template class Box<Expr>;
template class Box<Query>;
template class Box<Select>;
template class Box<SetExpr>;
template class Box<TableFactor>;
template class Box<TableWithJoins>;
template class Box<Statement>;

}  // namespace orvanta::sql::parser
