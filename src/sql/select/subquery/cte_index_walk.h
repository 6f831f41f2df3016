// CteIndexWalk: a recursive term that joins the item with one base table on
// a key the table's primary key or a secondary index serves, run per round
// as an index nested loop: the working rows' key values are looked up in the
// table instead of the table being read whole every round, so a walk of a
// chain or a tree costs what the rows it reaches cost.
//
// Layer: sql/select. The term is `SELECT <expressions> FROM a JOIN b ON ...
// [WHERE ...]` (an INNER join, or a comma join keyed in WHERE) where one of
// a, b is the item and the other a stored table, with no subquery, grouping,
// window, DISTINCT, ORDER BY, LIMIT or OFFSET. A round reads the table rows
// the working rows' keys reach, in primary-key order, and hands them to the
// same hash join and pipeline the general road runs over the whole table: as
// an inner join drops every table row that meets no working row, the answer,
// its order and its errors are the general road's. A round declines (the
// caller runs the general road) when the working rows are not few beside the
// table, when the rows reached are not few either, or when a key value is one
// whose equals the stored encodings do not decide.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/select/named_relation.h"
#include "sql/select/query_result.h"
#include "sql/select/select_executor.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

// Test switch: off, every round takes the general road. Process-wide; on by
// default.
void set_cte_index_walk_enabled(bool on) noexcept;
// Rounds answered by index lookups in this process, so tests can tell the
// roads apart.
std::size_t cte_index_walk_rounds() noexcept;

class CteIndexWalk {
 public:
  // The walk of `term` for the item `name` whose rows have the form of
  // `shape`; none when the term is not such a join (nothing is reported:
  // the general road meets whatever is wrong with it).
  static std::optional<CteIndexWalk> prepare(const SelectEnv& env, const frontend::QueryBody& term,
                                             const CteMap& map, std::string_view name, const NamedRelation& shape);

  CteIndexWalk(CteIndexWalk&&) noexcept;
  CteIndexWalk& operator=(CteIndexWalk&&) noexcept;
  ~CteIndexWalk();

  // The term's rows over `working`, as the general road gives them; none
  // when this round is left to the general road.
  Result<std::optional<QueryResult>, SqlError> round(const SelectEnv& env, std::span<const Row> working) const;

 private:
  struct State;
  explicit CteIndexWalk(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvanta::sql::select
