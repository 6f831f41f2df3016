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
//
// After a cut the k-th kept row bounds the rest: a later row whose keys do
// not sort before that row's has k rows before it and is dropped unseen by
// the buffer (never taken from the caller). The bound is used only where the
// key comparison is a total order (NULL, INTEGER, TEXT and BLOB keys, each
// item's pair of one type); a key that fails to evaluate leaves the row to
// the buffer, whose next cut reports the error as before.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/plan/scan.h"
#include "sql/rows/column_map.h"
#include "sql/eval/eval_context.h"
#include "sql/select/order_by_keys.h"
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
  TopKSink(const TopKSink&) = delete;  // the scope points at the map
  TopKSink& operator=(const TopKSink&) = delete;
  Result<bool, SqlError> row(Row& row) override;
  // The kept rows, in scan order or cut order (the pipeline sorts them).
  std::vector<Row> take() { return std::move(rows_); }

 private:
  // The row's keys into `keys`; false when one fails to evaluate.
  bool row_keys(std::span<const Value> row, Row& keys);
  // Whether `row` sorts at or after the bound (so is never among the first k).
  bool past_bound(std::span<const Value> row);
  void set_bound();

  const PipelineInput& input_;
  ColumnMap map_;
  std::size_t k_;
  std::size_t capacity_;
  std::vector<Row> rows_;
  eval::EvalScope scope_;
  std::vector<std::optional<std::size_t>> direct_;  // per item: a column read as is
  std::vector<sql::OrderByItem> directions_;
  KeyCollations collations_;
  std::optional<Row> bound_;  // the k-th kept row's keys, after a cut
  Row keys_;
};

}  // namespace orvanta::sql::select
