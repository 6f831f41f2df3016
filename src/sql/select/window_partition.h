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
#include "sql/select/window_frame.h"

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
  // Fails with window_size_overflow_error when rows x width does not fit.
  static Result<ValueMatrix, SqlError> filled(std::size_t rows, std::size_t width, const Value& fill);

  std::size_t width() const noexcept { return width_; }
  std::size_t rows() const noexcept { return rows_; }
  std::span<const Value> row(std::size_t r) const;
  std::span<Value> row(std::size_t r);

 private:
  std::size_t width_ = 0;
  std::size_t rows_ = 0;
  std::vector<Value> values_;
};

// The values of `exprs` for every row: row r's value j is exprs[j] over
// rows[r]. A bare column is copied; anything else (an input reference too,
// which a subquery resolver may answer) is evaluated. The first error ends it.
Result<ValueMatrix, SqlError> evaluate_per_row(std::span<const Expr* const> exprs, std::span<const Row> rows,
                                               const ColumnMap& columns, const SelectContext& context);

// The position a key reads when it is a plain column (through COLLATE), or
// an input reference.
std::optional<std::size_t> expr_plain_column(const Expr& expr, const ColumnMap& columns);

// A half-open range [first, second) of permutation positions.
using PartitionRange = std::pair<std::size_t, std::size_t>;

struct PreparedWindowGroup {
  std::vector<std::size_t> permutation;  // input row indexes in window order
  ValueMatrix keys;                      // input rows x keys, in input row order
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

// Two rows' ORDER BY key slices compared key by key (collation i for key i,
// Binary past the list); false for slices of different lengths.
bool key_slices_equal(std::span<const Value> a, std::span<const Value> b,
                      std::span<const std::optional<Collation>> collations);

// The peer range of every position of one partition (`rows`: its input row
// indexes in window order).
Result<std::vector<PeerRange>, SqlError> peer_ranges(std::span<const std::size_t> rows,
                                                     const PreparedWindowGroup& group, const CancelFlag* cancel);

// The ORDER BY key slice of input row r.
std::span<const Value> order_key_slice(const PreparedWindowGroup& group, std::size_t r);

}  // namespace orvanta::sql::select
