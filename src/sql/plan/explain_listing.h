// EXPLAIN's view of `column IN (SELECT ...)`: at run time an uncorrelated
// subquery is answered first and its rows become a set, which the planner
// probes an index with (index_probes.h); EXPLAIN runs nothing, so it plans
// over a stand-in set of the subquery column's type.
//
// Layer: sql/plan. Shown only where the subquery plainly reads one table and
// nothing of the outer row (every column it names is one of that table's,
// no subquery inside), and its column has the outer column's type.
#pragma once

#include <optional>

#include "sql/frontend/expr.h"
#include "sql/plan/access_path.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::plan {

// The probed index walk a conjunct of `where` of that shape gives over
// `table`; none when no conjunct does.
std::optional<AccessPath> subquery_listing_path(const catalog::Catalog& catalog, const TableSchema& table,
                                                const Expr& where);

}  // namespace orvanta::sql::plan
