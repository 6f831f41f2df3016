// The SQL syntax tree: what the parser builds and the lowering reads.
#pragma once

#include "sql/parser/ast_box.h"
#include "sql/parser/ast_common.h"
#include "sql/parser/ast_expr.h"
#include "sql/parser/ast_query.h"
#include "sql/parser/ast_statement.h"

namespace orvanta::sql::parser {

// Instantiated once, in ast_box.cpp (see ast_box.h). An expression box has a
// destructor of its own, which takes chains of binary operators apart without
// a recursion per link.
template <>
Box<Expr>::~Box();
extern template class Box<DataType>;
extern template class Box<Expr>;
extern template class Box<Query>;
extern template class Box<Select>;
extern template class Box<SetExpr>;
extern template class Box<TableFactor>;
extern template class Box<TableWithJoins>;
extern template class Box<Statement>;

}  // namespace orvanta::sql::parser
