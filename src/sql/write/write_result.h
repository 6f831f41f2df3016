// What the write executors return: the affected-row count, and the rows of a
// RETURNING list with their column names.
//
// Layer: sql/write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/value.h"

namespace orvanta::sql::write {

// Output column names and rows, in order.
struct QueryRows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

struct WriteResult {
  std::uint64_t affected = 0;         // rows inserted (or changed)
  std::optional<QueryRows> returned;  // present exactly when the statement has RETURNING
};

}  // namespace orvanta::sql::write
