// The listed keys of a prepared WHERE clause `key IN (items)`, taken from
// each run's values without planning the clause again.
//
// Layer: sql/plan. A WHERE that is exactly one `column IN (items)`, not
// negated, over a one-column INTEGER primary key, with at most kMostItems
// items each a literal or a parameter, holds exactly the rows stored under
// the items' keys. When every item of a run is an INTEGER or NULL, the keys
// are the INTEGER items' encodings, ascending and each once (NULL matches
// no row): the keys the listed-key road of in_list_keys.h would visit, in
// the order of the walk it replaces. Any other item leaves the run to the
// planner. Longer lists keep the listed-key road, whose pooled runs fetch
// ahead. The template is kept with the prepared statement, so it lives
// exactly as long as the schema copy it was built over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sql/frontend/expr.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql::plan {

class ListedKeyTemplate {
 public:
  static constexpr std::size_t kMostItems = 32;

  // None unless `where` has the shape above over `table`.
  static std::optional<ListedKeyTemplate> of(const TableSchema& table, const Expr& where);

  // This run's key values, ascending and distinct, into `ids` (cleared
  // first): true when every item is an INTEGER or NULL; false (`ids` to be
  // ignored) when an item is missing or of another type.
  bool ids(std::span<const Value> params, std::vector<std::int64_t>& ids) const;

 private:
  // Each item: a literal, or a parameter number (from 1).
  std::vector<std::variant<Value, std::size_t>> items_;
};

}  // namespace orvanta::sql::plan
