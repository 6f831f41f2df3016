// Window functions have not landed: road W refuses.
#include "sql/select/window_road.h"

namespace orvanta::sql::select {

Result<QueryResult, SqlError> window_functions(std::vector<Row>, const PipelineInput&) {
  return std::unexpected(SqlError(SqlError::Unsupported{"window functions"}));
}

}  // namespace orvanta::sql::select
