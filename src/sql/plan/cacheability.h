// Cacheability: whether a query's answer depends on nothing but the committed
// snapshot, the rows and its parameter values — no clock, no random numbers,
// no session time zone, no system table, and no view or column definition
// that brings one of these in. A compiled SELECT keeps results only for such
// queries, and decodes stored rows without evaluation only over tables whose
// column definitions pass.
//
// Layer: sql/plan. The walk reports no errors: whatever it cannot vouch for
// (an unknown name, a view text that no longer parses, an input reference, an
// operator without a rule) answers false.
#pragma once

#include <span>

namespace orvanta::sql {
struct TableColumn;
}
namespace orvanta::sql::frontend {
struct SelectQuery;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::plan {

// True when `query` may be answered from a result kept for the same snapshot
// and parameter values.
bool query_is_cacheable(const catalog::Catalog& catalog, const frontend::SelectQuery& query);

// True when no column's DEFAULT or generation expression holds a subquery, a
// parameter, or anything that is not cacheable.
bool columns_allow_direct_read(const catalog::Catalog& catalog, std::span<const TableColumn> columns);

}  // namespace orvanta::sql::plan
