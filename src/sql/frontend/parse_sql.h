// The parse entries: SQL text to lowered statements.
//
// Layer: sql/frontend. Both entries run the text pre-scan (WITH NO DATA of
// materialized views), the extra-statement recogniser (REFRESH MATERIALIZED
// VIEW, REINDEX), the parser with the engine dialect and the generic fallback,
// the lowering, and last the qualified-reference check. `allow_unresolved`
// is false for statements a user issues and true when re-parsing texts the
// catalog already holds: a qualifier that matches no FROM item is then kept
// instead of refused, and CREATE VIEW bodies are not re-checked. Pure
// functions of their input.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/frontend/statement.h"
#include "sql/parser/parser_error.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

// A script: the statements of the text in order. A text without any statement
// is "empty SQL"; the first error of any statement fails the whole call.
Result<std::vector<Statement>, SqlError> parse_sql(std::string_view sql, bool allow_unresolved);

// Exactly one statement; a second one is refused ("multiple statements").
Result<Statement, SqlError> parse_statement(std::string_view sql, bool allow_unresolved);

// SqlError::Parse "sql parser error: " + the parser's message.
SqlError from_parser_error(const parser::ParserError& error);

}  // namespace orvanta::sql::frontend
