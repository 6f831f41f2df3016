// Reserved-word sets of the grammar (internal to the parser).
#pragma once

#include "sql/parser/token.h"

namespace orvanta::sql::parser {

// Words that cannot stand as an unquoted column reference in an expression.
bool is_reserved_for_identifier(const Token& t) noexcept;
// Words that cannot be an unquoted select-item alias written without AS.
bool is_reserved_for_column_alias(const Token& t) noexcept;
// Words that cannot be an unquoted table alias written without AS.
bool is_reserved_for_table_alias(const Token& t) noexcept;
// Type keywords that may start a typed string literal (DATE '2020-01-01').
bool is_type_keyword(const Token& t) noexcept;

}  // namespace orvanta::sql::parser
