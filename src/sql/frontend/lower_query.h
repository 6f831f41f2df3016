// Query lowering as expression lowering sees it: the door through which a
// subquery of an expression is lowered into a QueryBody (body with its ORDER
// BY, LIMIT and OFFSET attached).
//
// Layer: sql/frontend. Defined with the statement and query lowering.
#pragma once

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/parser/ast.h"
#include "sql/sql_error.h"

namespace orvanta::sql::frontend {

Result<QueryBody, SqlError> lower_query(const parser::Query& query);

}  // namespace orvanta::sql::frontend
