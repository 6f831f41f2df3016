// The pipeline's aggregate road: grouping over the rows that passed WHERE.
#include "sql/rows/column_map.h"
#include "sql/select/aggregate/aggregation_road.h"
#include "sql/select/aggregate/group_by.h"
#include "sql/select/post_scan_pipeline.h"

namespace orvanta::sql::select {

Result<QueryResult, SqlError> execute_aggregation(std::vector<Row> rows, const PipelineInput& input) {
  const ColumnMap scope(input.input_columns);
  const GroupContext context{input.input_columns, scope, input.row_width, input.context};
  // The groups point into `rows`, which stays in place until the result is built.
  return execute_aggregation(std::span<const Row>(rows), *input.select, context);
}

}  // namespace orvanta::sql::select
