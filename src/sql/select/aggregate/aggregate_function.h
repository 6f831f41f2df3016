// The aggregate functions computed over the whole row list of one group:
// COUNT, SUM, AVG, MIN, MAX, JSON_AGG, JSONB_AGG, JSON_OBJECT_AGG and
// JSONB_OBJECT_AGG, with DISTINCT and FILTER.
//
// Layer: sql/select. The accumulators fold one value at a time and carry the
// NULL, empty-input and overflow rules, so any path that folds rows (whole
// groups here, streams elsewhere) gets the same results:
//   COUNT(x)  INTEGER count of non-NULL values (COUNT() counts rows)
//   SUM       NULL for no non-NULL value; INTEGERs summed exactly in 128 bits
//             and "integer overflow" only when the final sum leaves 64 bits;
//             any REAL makes the result REAL; INTERVAL sums when the first
//             non-NULL value is an INTERVAL
//   AVG       REAL (or INTERVAL) mean of the non-NULL values, NULL for none
//   MIN, MAX  the first extreme value in row order under the argument's
//             collation, as it was spelled; NULL for none
//   JSON_AGG  array of every value, NULL as JSON null; NULL over no rows
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/data_type.h"
#include "sql/frontend/expr.h"
#include "sql/select/select_context.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
class ColumnMap;
}

namespace orvanta::sql::select {

// The rows of one group, in input order; the rows are only read.
using GroupRows = std::span<const Row* const>;

// Folds values of one aggregate call.
class Accumulator {
 public:
  virtual ~Accumulator() = default;
  virtual Result<void, SqlError> add(const Value& v) = 0;
  virtual Result<Value, SqlError> finish() = 0;
  // Folds in the state of `later`, which folded the values that come after
  // this one's; false (both unchanged) when the two cannot be combined into
  // exactly what one accumulator over all the values would hold.
  virtual bool merge(Accumulator& /*later*/) { return false; }
};

// JSON_OBJECT_AGG and JSONB_OBJECT_AGG folded one row at a time: a NULL key
// skips its row, a later equal key replaces the member; NULL when no row came.
class ObjectAggregate {
 public:
  ObjectAggregate(bool binary, const CancelFlag* cancel);
  ~ObjectAggregate();
  Result<void, SqlError> add(const Value& key, const Value& value);
  Result<Value, SqlError> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The DISTINCT rule of an aggregate call: a value is folded when it is the
// first of its normalised form (group_key under the argument's collation).
class DistinctValues {
 public:
  explicit DistinctValues(Collation collation) : collation_(collation) {}
  bool first(const Value& v);

 private:
  struct Hash {
    std::size_t operator()(const Value& v) const noexcept;
  };
  struct Equal {
    bool operator()(const Value& a, const Value& b) const noexcept;
  };
  Collation collation_;
  std::unordered_set<Value, Hash, Equal> seen_;
};

// The accumulator of a one-argument aggregate (upper-case name); none for a
// name outside COUNT, SUM, AVG, MIN, MAX, JSON_AGG and JSONB_AGG. MIN and MAX
// compare TEXT under `collation`.
std::unique_ptr<Accumulator> make_accumulator(std::string_view upper_name, Collation collation,
                                              const CancelFlag* cancel);

// The value of one aggregate call over a group. `scope` resolves the
// argument's columns in the group's rows and gives their declared collations;
// `context` carries the cancel flag, the subquery resolver and the session
// settings every evaluation gets.
Result<Value, SqlError> evaluate_aggregate(const Expr::Function& call, const ColumnMap& scope, GroupRows rows,
                                           const SelectContext& context);

}  // namespace orvanta::sql::select
