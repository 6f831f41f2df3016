// QueryResult: the rows form of a SELECT's answer (column names and rows),
// defined once by the plan layer and used unchanged by the SELECT layers.
//
// Layer: sql/select.
#pragma once

#include "sql/plan/query_result.h"

namespace orvanta::sql::select {

using plan::QueryResult;

}  // namespace orvanta::sql::select
