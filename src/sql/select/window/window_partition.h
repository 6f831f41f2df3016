// Window partitions and peer groups: the rows of each window call put into
// partitions in window order, one sort for all calls with the same keys.
//
// Layer: sql/select. A call's keys are its PARTITION BY expressions
// (ascending, NULLs first) followed by its window ORDER BY items. Calls whose
// every key is a plain column share a group when their key signatures (key
// count of PARTITION BY; per key the column, collation, direction and NULL
// placement) are equal; any other call has a group of its own. A group is
// prepared (keys evaluated once per row, a permutation of row indexes sorted
// stably, partitions cut) when its first call is computed and released after
// its last. Rows never move: everything works on row indexes.
//
// Keys compare by the ORDER BY rule: TEXT under the key's collation (its
// COLLATE, else the declared collation of the column it names), others by
// Value::cmp; two NULLs are equal, so NULL keys form one partition.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"
#include "sql/select/window/window_frame.h"

namespace orvanta::sql {
struct Expr;
class ColumnMap;
}  // namespace orvanta::sql

namespace orvanta::sql::frontend {
struct WindowSpec;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::select {

struct SelectContext;

// "invalid value: window temporary size overflow".
SqlError window_size_overflow_error();

// Values of `rows` x `width`, row after row.
class ValueMatrix {
 public:
  ValueMatrix() = default;
  // All NULL; fails with window_size_overflow_error when rows x width does
  // not fit.
  static Result<ValueMatrix, SqlError> nulls(std::size_t rows, std::size_t width);

  std::size_t width() const noexcept { return width_; }
  std::size_t rows() const noexcept { return rows_; }
  std::span<const Value> row(std::size_t r) const;
  std::span<Value> row(std::size_t r);

 private:
  std::size_t width_ = 0;
  std::size_t rows_ = 0;
  std::vector<Value> values_;
};

// The values of expressions for every row: a bare column is read in place
// from the rows (which must stay put while this lives); anything else (an
// input reference too, which a subquery resolver may answer) is evaluated
// once per row into a matrix.
class RowValues {
 public:
  // The first evaluation error ends it.
  static Result<RowValues, SqlError> evaluate(std::span<const Expr* const> exprs, std::span<const Row> rows,
                                              const ColumnMap& columns, const SelectContext& context);

  std::size_t width() const noexcept { return in_place_.size(); }
  std::size_t rows() const noexcept { return rows_.size(); }
  // Value j of input row r.
  const Value& at(std::size_t r, std::size_t j) const;

 private:
  std::span<const Row> rows_;
  std::vector<std::optional<std::size_t>> in_place_;  // per value: the row position it is read from
  std::vector<std::size_t> slot_;                     // per value not read in place: its column in `evaluated_`
  std::size_t slot_count_ = 0;
  ValueMatrix evaluated_;
};

// The position a key reads when it is a plain column (through COLLATE), or
// an input reference.
std::optional<std::size_t> expr_plain_column(const Expr& expr, const ColumnMap& columns);

// A half-open range [first, second) of permutation positions.
using PartitionRange = std::pair<std::size_t, std::size_t>;

struct PreparedWindowGroup {
  std::vector<std::size_t> permutation;  // input row indexes in window order
  RowValues keys;                        // input rows x keys
  std::vector<std::optional<Collation>> collations;  // one per key
  std::size_t first_order_key = 0;                   // the number of PARTITION BY keys
  std::vector<PartitionRange> partitions;            // in permutation order, no gaps
};

struct WindowGroup {
  std::size_t last_call = 0;
  std::optional<PreparedWindowGroup> data;
};

struct WindowGrouping {
  std::vector<std::size_t> group_of_call;  // call index -> group index
  std::vector<WindowGroup> groups;
};

Result<WindowGrouping, SqlError> group_window_calls(std::span<const frontend::WindowSpec* const> calls,
                                                    const ColumnMap& columns, const CancelFlag* cancel);

// The prepared data of call `call`'s group, built on first use.
Result<const PreparedWindowGroup*, SqlError> prepare_window_group(WindowGrouping& grouping, std::size_t call,
                                                                  const frontend::WindowSpec& spec,
                                                                  std::span<const Row> rows,
                                                                  const ColumnMap& columns,
                                                                  const SelectContext& context);

// Drops the group's data when `call` is its last user.
void release_window_group(WindowGrouping& grouping, std::size_t call);

// Whether input rows a and b are equal on every window ORDER BY key.
bool order_keys_equal(const PreparedWindowGroup& group, std::size_t a, std::size_t b);

// The peer range of every position of one partition (`rows`: its input row
// indexes in window order).
Result<std::vector<PeerRange>, SqlError> peer_ranges(std::span<const std::size_t> rows,
                                                     const PreparedWindowGroup& group, const CancelFlag* cancel);

}  // namespace orvanta::sql::select
