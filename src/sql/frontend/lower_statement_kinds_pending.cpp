// Placeholder until the data-modifying and DDL lowerings land: each of these
// statements is refused as an unsupported statement type, with its SQL text.
#include "sql/frontend/lower_statement_kinds.h"
#include "sql/frontend/lowering_support.h"
#include "sql/parser/render_sql.h"

namespace orvanta::sql::frontend {
namespace {

template <class T>
Result<Statement, SqlError> refuse_kind(const T& node) {
  const parser::Statement whole{parser::Box<T>(node)};
  return std::unexpected(unsupported("statement type: " + parser::to_sql(whole)));
}

}  // namespace

Result<Statement, SqlError> lower_alter_table(const parser::AlterTable& s) {
  return std::unexpected(unsupported("statement type: " + parser::to_sql(parser::Statement{s})));
}
Result<Statement, SqlError> lower_create_trigger(const parser::CreateTrigger& s) { return refuse_kind(s); }

}  // namespace orvanta::sql::frontend
