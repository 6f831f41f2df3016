// QueryResult: the column names and rows a SELECT returns.
//
// Layer: sql/plan (shared with the SELECT layers above).
#pragma once

#include <string>
#include <vector>

#include "sql/value/value.h"

namespace orvanta::sql::plan {

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

}  // namespace orvanta::sql::plan
