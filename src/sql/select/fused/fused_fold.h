// The aggregate states of the fused roads: one general-road accumulator per
// aggregate (aggregate_function.h), fed from stored entries or decoded rows,
// with the first fold error of each aggregate kept until it is finished.
//
// Layer: sql/select (internal to the fused roads).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/select/aggregate/aggregate_function.h"
#include "sql/select/fused/fused_plan.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

class FoldState {
 public:
  explicit FoldState(std::span<const AggregateEntry> entries);

  // Reads each argument from the entry (into `scratch`, one value per
  // entry) and folds it; a read (decoding) error is returned, a fold error
  // is kept for its aggregate.
  Result<void, SqlError> fold_entry(std::span<const AggregateEntry> entries, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> value, std::span<Value> scratch);
  // Folds a decoded full-width table row; an argument's evaluation error is
  // returned.
  Result<void, SqlError> fold_row(std::span<const AggregateEntry> entries, std::span<const Value> row);
  // Aggregate `i`'s value, or its kept fold error, or its finishing error.
  Result<Value, SqlError> finish(std::size_t i);
  // Folds in the state of the values that come after this state's; false
  // when the result would differ from one state folding them all.
  bool merge(FoldState& later);

 private:
  void fold(std::size_t i, const Value& v);

  std::vector<std::unique_ptr<Accumulator>> accs_;
  std::vector<std::optional<SqlError>> errors_;
};

}  // namespace orvanta::sql::select
