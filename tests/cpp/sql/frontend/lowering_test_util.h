// Expression texts through the parser and the lowering, for the front-end tests.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/frontend/lower_expr.h"
#include "sql/frontend/tree_debug.h"
#include "sql/parser/dialect.h"
#include "sql/parser/parse_entry.h"
#include "sql/sql_error.h"

namespace orvanta::sql::frontend::test {

// The parsed expression under the engine dialect, else the generic one; a
// text neither parses is a fault of the test itself.
inline parser::ParseResult<parser::Expr> parse_expr(std::string_view sql) {
  auto e = parser::parse_expr_text(parser::orvanta_dialect(), sql);
  if (e) return e;
  auto generic = parser::parse_expr_text(parser::generic_dialect(), sql);
  return generic ? generic : e;
}

inline Result<Expr, SqlError> lower_text(std::string_view sql) {
  auto parsed = parse_expr(sql);
  if (!parsed) return std::unexpected(SqlError(SqlError::Parse{"test text does not parse: " + parsed.error().message}));
  return lower_expr(*parsed);
}

// The debug rendering of the lowered tree, or the error's message.
inline std::string lowered(std::string_view sql) {
  auto e = lower_text(sql);
  return e ? debug_string(*e) : e.error().message();
}

}  // namespace orvanta::sql::frontend::test
