// Grouping has not landed: road A refuses.
#include "sql/select/aggregation_road.h"

namespace orvanta::sql::select {

Result<QueryResult, SqlError> execute_aggregation(std::vector<Row>, const PipelineInput&) {
  return std::unexpected(SqlError(SqlError::Unsupported{"aggregates"}));
}

}  // namespace orvanta::sql::select
