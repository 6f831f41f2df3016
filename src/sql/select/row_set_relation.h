// The materialised relations the set operations, DISTINCT and the grouped
// path work on: a query result (column names and rows) and a named relation
// (a result that also carries one collation per column).
//
// Layer: sql/select. Plain records; rows are owned by value and moved, never
// shared, except a NamedRelation, which is shared read-only once built.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/data_type.h"
#include "sql/value.h"

namespace orvanta::sql::select {

// The rows of a finished query and their output column names.
struct QueryResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// A materialised relation bound to a name (a CTE, a view or system-relation
// result): never changed after it is built, so readers copy rows they alter.
struct NamedRelation {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::vector<Collation> collations;  // one per column; a missing entry is Binary
};
using SharedRelation = std::shared_ptr<const NamedRelation>;

}  // namespace orvanta::sql::select
