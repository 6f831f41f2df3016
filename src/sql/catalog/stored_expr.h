// Stored expression texts (DEFAULT, CHECK, GENERATED, partial-index
// predicates, index key expressions) turned back into expression trees.
//
// Layer: sql/catalog. Only the text of an expression is ever stored; every
// catalog load parses it again. A text is read with the engine's dialect and,
// when that fails, once more with the generic dialect, so that texts written
// by an older or more lenient writer still load.
#pragma once

#include <string_view>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::parser {
struct Expr;
}

namespace orvanta::sql::catalog {

// The expression tree of a stored text, or SqlError::Parse "sql parser error:
// {}" with the generic dialect's message ("recursion limit exceeded" when it
// stopped at the nesting limit), or the lowering's own error.
Result<ExprPtr, SqlError> parse_stored_expr(std::string_view text);

// Lowers one parsed expression into the engine's tree.
Result<ExprPtr, SqlError> lower_stored_expr(const parser::Expr& parsed);

}  // namespace orvanta::sql::catalog
