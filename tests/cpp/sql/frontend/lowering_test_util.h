// Expression texts through the parser and the lowering, for the front-end tests.
#pragma once

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "sql/frontend/lower_expr.h"
#include "sql/frontend/query.h"
#include "sql/frontend/tree_debug.h"
#include "sql/parser/dialect.h"
#include "sql/parser/parse_entry.h"
#include "sql/value/sql_error.h"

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

// The lowered tree of a text the test expects to lower.
inline Expr lowered_expr(std::string_view sql) {
  auto e = lower_text(sql);
  EXPECT_TRUE(e) << sql << ": " << (e ? "" : e.error().message());
  return e ? std::move(*e) : Expr();
}

// A SELECT whose only column is `e`.
inline SelectStmt select_of(Expr e) {
  SelectStmt s;
  s.columns.push_back(SelectItem{SelectItem::Expression{std::move(e), std::nullopt}});
  return s;
}

}  // namespace orvanta::sql::frontend::test
