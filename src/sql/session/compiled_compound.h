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
}

namespace orvanta::sql::session {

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
