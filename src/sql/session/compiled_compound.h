// The compound form of a compiled SELECT: UNION, INTERSECT or EXCEPT (with or
// without ALL) of two arms that each project whole rows of one table, with no
// ORDER BY, LIMIT or OFFSET of the compound's own. The arms' rows are kept
// per snapshot generation, so a rerun at the same generation reads no table.
//
// Layer: sql/session. The rows are combined by the same set operation as on
// the general road, under the left arm's output collations.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/result.h"
#include "sql/plan/query_result.h"
#include "sql/session/connection.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class ReadTxn;
}
namespace orvanta::sql::catalog {
class Catalog;
}
namespace orvanta::sql::frontend {
struct SelectQuery;
struct SelectStmt;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::session {

// Whether every column the select list and WHERE of `select` name is a
// column of `table` (named byte for byte, unqualified or qualified by the FROM
// name or alias). Forms that skip rows must not skip the unknown-name error.
bool select_names_resolve(const frontend::SelectStmt& select, const TableSchema& table);

// The base table a SELECT with no clause at all reads whole (no WHERE, join,
// grouping, ordering, limit or DISTINCT; FROM one table, not a view), when its
// column definitions let stored rows be decoded without evaluation and its
// names resolve; null otherwise.
const TableSchema* whole_table_source(const catalog::Catalog& catalog, const frontend::SelectStmt& select);

class CompoundForm {
 public:
  // The form of `query`, or none when its shape is not served.
  static std::optional<std::shared_ptr<CompoundForm>> plan(const catalog::Catalog& catalog,
                                                           const frontend::SelectQuery& query);

  // The compound's rows; none when an arm can no longer be read this way (the
  // caller runs the general road).
  Result<std::optional<QueryResult>, SqlError> run(ReadTxn& txn, const catalog::Catalog& catalog,
                                                   const frontend::SelectQuery& query) const;

 private:
  struct Arms {
    std::uint64_t generation = 0;
    plan::QueryResult left;
    plan::QueryResult right;
  };
  std::vector<Collation> collations_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const Arms> arms_;
};

}  // namespace orvanta::sql::session
