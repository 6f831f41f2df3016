// Placeholder for query lowering until the statement and query lowering lands:
// every subquery is refused by name, so expression lowering stays total.
#include "sql/frontend/lower_query.h"

namespace orvanta::sql::frontend {

Result<QueryBody, SqlError> lower_query(const parser::Query&) {
  return std::unexpected(SqlError(SqlError::Unsupported{"subqueries"}));
}

}  // namespace orvanta::sql::frontend
