// Parse entry points of the SQL parser.
#pragma once

#include <string_view>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/parser_error.h"

namespace orvanta::sql::parser {

class Dialect;

// Tokenizes and parses a text of zero or more statements separated by ";"
// under one dialect, with the nesting limit of 50.
ParseResult<std::vector<Statement>> parse_sql_text(std::string_view sql, const Dialect& dialect);

// Parses with the engine's dialect; when that fails, with the generic dialect.
// When both fail the engine dialect's error is returned.
ParseResult<std::vector<Statement>> parse_with_dialect_fallback(std::string_view sql);

// Parses one expression starting at the dialect's unknown precedence. Tokens
// after the expression are not examined ("1 + 2 extra" yields 1 + 2).
ParseResult<Expr> parse_expr_text(const Dialect& dialect, std::string_view sql);

}  // namespace orvanta::sql::parser
