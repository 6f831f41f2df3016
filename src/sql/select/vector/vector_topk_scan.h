// The exact vector top-k: `ORDER BY <vector distance> LIMIT k OFFSET o` over
// one table in one streaming pass that keeps only the best k + o rows.
//
// Layer: sql/select. Its rows and their order equal the plain road's: ties in
// scan order, NULL distances first unless NULLS LAST; a NaN distance of either
// sign is one value after every number and -0.0 ties with 0.0, as Value::cmp
// sorts them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/vector_topk_plan.h"
#include "sql/select/query_result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {
struct SelectStmt;
}

namespace orvanta::sql::select {

// What a run kept, for tests: the most rows its heap ever held.
struct VectorTopkStats {
  std::size_t peak_heap_rows = 0;
};

Result<QueryResult, SqlError> vector_topk_scan(plan::EntrySource& source, const TableSchema& table,
                                               const frontend::SelectStmt& select,
                                               const plan::VectorTopkPlan& plan,
                                               const CancelFlag* cancel,
                                               VectorTopkStats* stats = nullptr);

// The distance of one row as the heap orders it: NULL gives `null_distance`,
// INTEGER converts, REAL as is; any other type fails with "ORDER BY vector
// distance produced a non-numeric {type}".
Result<double, SqlError> vector_topk_distance(const Value& v, double null_distance);

// The select list of `select` over rows already filtered, ordered and cut
// to OFFSET and LIMIT.
Result<QueryResult, SqlError> project_ordered_rows(std::vector<Row> rows, const TableSchema& table,
                                                   const frontend::SelectStmt& select, const CancelFlag* cancel);

// The sort order of doubles as an unsigned key: -inf .. +inf with -0.0 as
// 0.0, then every NaN as one key.
inline std::uint64_t distance_order_key(double d) noexcept {
  if (d != d) return ~std::uint64_t{0};
  const auto bits = std::bit_cast<std::uint64_t>(d + 0.0);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

}  // namespace orvanta::sql::select
