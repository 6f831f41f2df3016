/*
 * Reads a stored expression text into a parse tree and passes it to lower_stored_expr, which
 * yields the engine's tree behind a shared pointer.
 */
#include "sql/catalog/stored_expr.h"

#include <string>

#include "sql/frontend/lower_expr.h"
#include "sql/parser/dialect.h"
#include "sql/parser/parse_entry.h"

namespace orvanta::sql::catalog {

Result<ExprPtr, SqlError> parse_stored_expr(std::string_view text) {
  parser::ParseResult<parser::Expr> parsed = parser::parse_expr_text(parser::orvanta_dialect(), text);
  // This replaces the first error. A text the engine's dialect accepts never gets here, so where
  // both dialects accept a text, the engine's reading wins.
  if (!parsed) parsed = parser::parse_expr_text(parser::generic_dialect(), text);
  if (!parsed) {
    const parser::ParserError& e = parsed.error();
    const std::string detail = e.kind == parser::ParserErrorKind::RecursionLimit
                                   ? std::string(parser::kRecursionLimitMessage)
                                   : e.message;
    return std::unexpected(SqlError::Parse{"sql parser error: " + detail});
  }
  return lower_stored_expr(*parsed);
}

Result<ExprPtr, SqlError> lower_stored_expr(const parser::Expr& parsed) {
  Expr lowered = ORV_TRY(frontend::lower_expr(parsed));
  // Holders of the pointer share one tree that cannot be changed through it.
  return std::make_shared<const Expr>(std::move(lowered));
}

}  // namespace orvanta::sql::catalog
