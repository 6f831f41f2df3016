// The key-table form of a LATERAL join: a derived query over one base table
// whose only reads of the left rows are equalities between a left column and
// one of its own columns runs once, its rows are indexed by those columns,
// and each left row takes its matches from the index, then its own OFFSET and
// LIMIT. The answer equals running the query once per left row.
//
// Layer: sql/select. Taken only when the join has no ON condition and the
// query is a plain SELECT of table columns (or `*`) from a catalog table that
// is not a WITH name, without joins, grouping, DISTINCT, volatile calls in
// WHERE or ORDER BY, ORDER BY by output, and with INTEGER literal LIMIT and
// OFFSET; key columns compare under the binary collation. A NULL key never
// matches. Anything else answers "not taken" and runs per left row.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/select/from_source.h"
#include "sql/select/named_relation.h"
#include "sql/select/select_executor.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

struct LateralKeyPlan {
  frontend::SelectQuery inner;              // every column of the table, residual WHERE, ORDER BY
  std::vector<std::size_t> outer_columns;   // per key: position in the left row
  std::vector<std::size_t> inner_columns;   // per key: table column
  std::vector<std::size_t> projection;      // table column per output column
  std::vector<std::string> names;           // output column names
  std::optional<std::size_t> limit;
  std::size_t offset = 0;
};

// The plan, or none when the query does not take this form.
std::optional<LateralKeyPlan> plan_lateral_key_table(const SelectEnv& env, const CteMap& ctes,
                                                     std::span<const FromSource> sources,
                                                     const frontend::JoinClause& join);

// The joined rows: each left row followed by its projected matches; a LEFT
// join keeps a left row without matches, padded with NULLs.
Result<std::vector<Row>, SqlError> run_lateral_key_table(const SelectEnv& env, const CteMap& ctes,
                                                         const LateralKeyPlan& plan, frontend::JoinType kind,
                                                         std::span<const Row> left, std::size_t left_width);

}  // namespace orvanta::sql::select
