// DISTINCT has not landed: the step refuses.
#include "sql/select/distinct_step.h"

namespace orvanta::sql::select {

Result<void, SqlError> keep_distinct_rows(std::vector<Row>&, SortKeys*, std::span<const TableColumn>,
                                          const PipelineInput&) {
  return std::unexpected(SqlError(SqlError::Unsupported{"DISTINCT"}));
}

}  // namespace orvanta::sql::select
