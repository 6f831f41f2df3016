// Statement lowering: the dispatcher over the parser's statement kinds. It
// builds transaction control, savepoints, DROP, TRUNCATE, SET TIME ZONE,
// CREATE [MATERIALIZED] VIEW, EXPLAIN and queries itself and hands the data-
// modifying and DDL statements to their own lowerings (lower_statement_kinds.h).
// Every other kind is refused with "statement type: " and the statement
// rendered back to SQL.
//
// Layer: sql/frontend.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/frontend/statement.h"
#include "sql/parser/ast.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

Result<Statement, SqlError> lower_statement(const parser::Statement& statement);

// Each column's identifier with ASCII A-Z lower-cased, in order.
std::vector<std::string> lower_view_columns(std::span<const parser::Ident> columns);

// The value of an EXPLAIN option that takes a boolean (ANALYZE): no value,
// TRUE, 1, on, yes and true are true; FALSE, 0, off, no and false are false.
Result<bool, SqlError> parse_explain_bool(const parser::Ident& name, const parser::Expr* value);

}  // namespace orvanta::sql::frontend
