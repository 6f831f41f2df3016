// SELECT lowering: one parsed SELECT (between SELECT and the query's ORDER BY)
// into a SelectStmt, with its joins and select items. ORDER BY, LIMIT and
// OFFSET are attached afterwards by query lowering.
//
// Layer: sql/frontend.
#pragma once

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/parser/ast.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

Result<SelectStmt, SqlError> lower_select(const parser::Select& select);

// One join of a FROM item: INNER, LEFT, RIGHT, FULL and CROSS with an ON
// condition or none; USING and NATURAL are refused (a rewrite to ON would
// show the joined column twice under SELECT *).
Result<JoinClause, SqlError> lower_join(const parser::Join& join);

// An expression with its optional alias, or * (AllColumns); t.* is refused.
Result<SelectItem, SqlError> lower_select_item(const parser::SelectItem& item);

// The options written after a * (ILIKE, EXCLUDE, EXCEPT, REPLACE, RENAME) are
// each refused; none gives success.
Result<void, SqlError> lower_wildcard_options(const parser::WildcardOptions& options);

}  // namespace orvanta::sql::frontend
