// ORDER BY ... LIMIT over a one-table scan without holding the table: the
// scanned rows are kept in a bounded buffer that is cut back to the first k
// of its stable order whenever it fills.
//
// Layer: sql/select. Cutting is sound because the first k rows of the stable
// order of (kept rows, later rows) are the first k of the whole input: a row
// dropped from a buffer already had k rows before it that stay before it. The
// plain road then sorts the survivors again and answers exactly what it
// answers over every row. Only ORDER BY keys that are deterministic row
// expressions qualify, so evaluating a kept row's key again gives the same key.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/result.h"
#include "sql/plan/scan.h"
#include "sql/rows/column_map.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

// The k of a statement the plain road answers by its first k ordered rows
// (ORDER BY over row expressions, a LIMIT, no DISTINCT, grouping, window
// call or output-named key); none otherwise.
std::optional<std::size_t> streamable_top_k(const PipelineInput& input);

class TopKSink final : public plan::RowSink {
 public:
  // `input` must outlive the sink.
  TopKSink(const PipelineInput& input, std::size_t k);
  Result<bool, SqlError> row(Row& row) override;
  // The kept rows, in scan order or cut order (the pipeline sorts them).
  std::vector<Row> take() { return std::move(rows_); }

 private:
  const PipelineInput& input_;
  ColumnMap map_;
  std::size_t k_;
  std::size_t capacity_;
  std::vector<Row> rows_;
};

}  // namespace orvanta::sql::select
