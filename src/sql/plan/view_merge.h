// Merging a simple view into the query that reads it.
//
// Layer: sql/plan. A view that is `SELECT * FROM table [WHERE ...]` over a
// base table, without column names of its own, read as the only FROM item,
// is not materialised: the reading SELECT runs over the table with the view's
// WHERE AND-ed to its own, keeping the view's name (or the reader's alias) as
// the alias so that qualified references still resolve. The executor and
// EXPLAIN share this so that both describe the same plan.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "sql/frontend/query.h"

namespace orvanta::sql::frontend {
struct Statement;
}
namespace orvanta::sql::catalog {
class Catalog;
struct ViewDef;
}  // namespace orvanta::sql::catalog

namespace orvanta::sql::plan {

// `parsed` is the view's stored text as parsed; `is_with_name` tells whether a
// lower-cased name is a WITH name visible to `outer` (such a name shadows the
// table, so the view does not merge). None when the view does not merge.
std::optional<frontend::SelectStmt> merge_simple_view(const frontend::SelectStmt& outer,
                                                      const catalog::Catalog& catalog,
                                                      const catalog::ViewDef& view,
                                                      const frontend::Statement& parsed,
                                                      const std::function<bool(std::string_view)>& is_with_name);

}  // namespace orvanta::sql::plan
