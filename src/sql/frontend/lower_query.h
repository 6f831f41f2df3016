// Query lowering: a parsed query into a QueryBody (body with its ORDER BY,
// LIMIT and OFFSET attached to the node they belong to), and the query
// statement with its WITH list into a SelectQuery.
//
// Layer: sql/frontend. Every clause the engine does not execute is refused by
// name; the first refusal in a fixed order is the one reported.
#pragma once

#include <span>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/parser/ast.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

// The body and its ORDER BY, LIMIT and OFFSET; WITH is left to the caller.
Result<QueryBody, SqlError> lower_query(const parser::Query& query);

// The refusal of the first clause the engine does not run (FETCH, locking,
// FOR, SETTINGS, FORMAT, pipes, INTERPOLATE, LIMIT BY), else success.
Result<void, SqlError> reject_query_clauses(const parser::Query& query);

Result<QueryBody, SqlError> lower_query_body(const parser::SetExpr& body);

// Items of a SELECT's ORDER BY that name an output alias take a copy of that
// item's expression and record the alias; an alias written twice (ASCII case
// folded) is ambiguous.
Result<void, SqlError> resolve_order_by_aliases(std::vector<OrderByItem>& order_by,
                                                std::span<const SelectItem> items);

// A whole query with its WITH list: the query statement, derived tables.
Result<SelectQuery, SqlError> lower_query_with_ctes(const parser::Query& query);

}  // namespace orvanta::sql::frontend
