// The materialised relation the grouped path reads: a named relation, a query
// result (query_result.h) that also carries one collation per column.
//
// Layer: sql/select. Plain records; rows are owned by value and moved, never
// shared, except a NamedRelation, which is shared read-only once built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/value/data_type.h"
#include "sql/select/query_result.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

// What a relation keeps of its query's output columns beyond their names: one
// collation and one answer form (TableColumn::answer_from) per column.
struct OutputForms {
  std::vector<Collation> collations;
  std::vector<std::uint32_t> answers;
};

// A materialised relation bound to a name (a CTE, a view or system-relation
// result): never changed after it is built, so readers copy rows they alter.
struct NamedRelation {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::vector<Collation> collations;  // one per column; a missing entry is Binary
  // How each column's name answers to references (TableColumn::answer_from);
  // a missing entry answers past its last '.'.
  std::vector<std::uint32_t> answers = {};
};
using SharedRelation = std::shared_ptr<const NamedRelation>;

}  // namespace orvanta::sql::select
