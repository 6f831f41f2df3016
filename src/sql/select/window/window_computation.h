// The per-partition computations of the window functions: ranking, offset
// and value functions (window_ranking.cpp) and the windowed aggregates
// (window_aggregate.cpp).
//
// Layer: sql/select. Each computation reads one partition of one call and
// writes one value per position into the call's result column, by input row
// index; a position it produces no value for keeps its NULL. Every loop over
// positions polls the cancel flag before positions 0, 256, 512, ...
//
//   ROW_NUMBER        1-based position
//   RANK, DENSE_RANK  by the ORDER BY key slices (peers share a rank);
//                     "window function 'RANK' requires ORDER BY" without one
//   NTILE(k)          k from the first position whose argument is not NULL
//                     (earlier positions stay NULL, all NULL: all NULL); an
//                     argument that is not an INTEGER >= 1 is
//                     "invalid value: NTILE argument must be a positive integer"
//   LAG, LEAD         offset 1 by default, NULL offset gives NULL, a
//                     non-INTEGER offset "type mismatch: expected INTEGER,
//                     got {type}"; outside the partition the default (the
//                     third argument of the current row) or NULL
//   FIRST_VALUE,      the argument at the frame's first or last row, NULL for
//   LAST_VALUE        an empty frame
//   SUM, AVG, COUNT,  over each row's frame: INTEGERs summed exactly (128
//   MIN, MAX          bits), "integer overflow" only for a result outside 64
//                     bits, a REAL makes SUM REAL, AVG is REAL; anything but
//                     NULL, INTEGER, REAL is "type mismatch: expected numeric,
//                     got {type}" for SUM and AVG; MIN and MAX keep the first
//                     extreme met, TEXT compared under the call's collation
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"
#include "sql/select/window/window_frame.h"
#include "sql/select/window/window_partition.h"

namespace orvanta::sql::select {

// Where one call's values go: its column of the input rows, which the window
// step has widened by one NULL column per call.
struct WindowResults {
  std::span<Row> rows;
  std::size_t column = 0;

  Value& at(std::size_t input_row) const { return rows[input_row][column]; }
};

struct PartitionView {
  std::span<const std::size_t> rows;  // input row index of each position, window order
  const PreparedWindowGroup& group;
  const RowValues& args;              // the call's arguments, by input row
  const WindowFramePlan& plan;
  std::span<const PeerRange> peers;   // filled when plan.needs_peers()
  std::optional<Collation> collation; // the call's: MIN and MAX compare TEXT under it
  bool has_order_by = false;
  const CancelFlag* cancel = nullptr;

  // The first argument of the row at position i.
  const Value& arg(std::size_t i) const { return args.at(rows[i], 0); }
};

// ROW_NUMBER, RANK, DENSE_RANK, NTILE, LAG, LEAD, FIRST_VALUE, LAST_VALUE.
Result<void, SqlError> compute_ranking_or_value(std::string_view upper_name, const PartitionView& view,
                                                const WindowResults& out);

// SUM, AVG, COUNT, MIN, MAX.
Result<void, SqlError> compute_windowed_aggregate(std::string_view upper_name, const PartitionView& view,
                                                  const WindowResults& out);

bool is_windowed_aggregate(std::string_view upper_name) noexcept;

}  // namespace orvanta::sql::select
