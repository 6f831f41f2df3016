// Checks over the session catalog that the dispatcher and the statement
// cache ask: whether a persisted definition depends on the session time
// zone, and whether the INSERT parameterisation may be used.
//
// Layer: sql/session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/value/sql_error.h"

namespace orvanta::sql {
struct Expr;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::session {

// Sets `found` when evaluating the expression (subqueries included) depends
// on the session time zone through SQL/JSON path evaluation; never clears it.
void expr_uses_session_timezone(const Expr& expr, bool& found);

// The refusal of a time-zone change while a generated column, an index key
// expression or a partial-index predicate depends on the session zone, for
// the first such definition in the catalog's table order; none otherwise.
std::optional<SqlError> session_zone_dependency(const catalog::Catalog& catalog);

// Whether the parameterised form of a literal INSERT must not be used: an
// enabled trigger on any table, or a stored table expression that holds a
// parameter placeholder or a subquery.
bool fast_path_blocked(const catalog::Catalog& catalog);

// ASCII letters lower-cased, other bytes kept.
std::string lower_ascii_name(std::string_view name);

}  // namespace orvanta::sql::session
