// What the write executors return: the affected-row count, and the rows of a
// RETURNING list with their column names.
//
// Layer: sql/write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/plan/query_result.h"
#include "sql/value/value.h"

namespace orvanta::sql::write {

// Output column names and rows, in order: the SELECT result's shape.
using QueryRows = plan::QueryResult;

struct WriteResult {
  std::uint64_t affected = 0;         // rows inserted (or changed)
  std::optional<QueryRows> returned;  // present exactly when the statement has RETURNING
};

}  // namespace orvanta::sql::write
