// QueryResult: the rows form of a SELECT's answer.
//
// Layer: sql/select. Every row holds exactly one value per column name.
#pragma once

#include <string>
#include <vector>

#include "sql/value.h"

namespace orvanta::sql::select {

struct QueryResult {
  std::vector<std::string> columns;  // output column names, in output order
  std::vector<Row> rows;
};

}  // namespace orvanta::sql::select
