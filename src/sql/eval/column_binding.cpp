#include "sql/eval/column_binding.h"

#include "common/identifier.h"
#include "sql/frontend/expr_rewrite.h"
#include "sql/rows/column_map.h"

namespace orvanta::sql::eval {
namespace {

// Qualifiers the evaluator serves from trigger and upsert rows before the
// scope's columns.
bool special_qualifier(std::string_view table) {
  return eq_ignore_ascii_case(table, "new") || eq_ignore_ascii_case(table, "old") ||
         eq_ignore_ascii_case(table, "excluded");
}

// Rewrites `e` in place; false when it holds a subquery or an OVER clause.
// Recursion follows the tree's height, which the parser caps.
bool bind(Expr& e, const ColumnMap& columns) {
  Result<std::size_t, SqlError> position = std::unexpected(SqlError::Unsupported{""});
  if (const auto* c = e.as<Expr::Column>()) {
    position = columns.resolve(c->name);
  } else if (const auto* q = e.as<Expr::QualifiedColumn>()) {
    if (special_qualifier(q->table)) return true;
    position = columns.resolve_qualified(q->table, q->column);
  } else {
    bool bound = true;
    const Result<void, SqlError> walked = frontend::rewrite_children(
        e,
        [&](Expr& child) -> Result<void, SqlError> {
          bound = bound && bind(child, columns);
          return {};
        },
        [&](frontend::SelectStmt&) -> Result<void, SqlError> {
          bound = false;
          return {};
        },
        [&](frontend::WindowSpec&) -> Result<void, SqlError> {
          bound = false;
          return {};
        });
    return walked.has_value() && bound;
  }
  if (position) e = Expr::InputRef{*position, columns.collation(*position)};
  return true;
}

}  // namespace

std::optional<Expr> bind_column_positions(const Expr& expr, const ColumnMap& columns) {
  Expr bound = expr;
  if (!bind(bound, columns)) return std::nullopt;
  return bound;
}

}  // namespace orvanta::sql::eval
