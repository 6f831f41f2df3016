// Window frames: the frame clause of a window call reduced to a plan before
// any row is read, and the frame [start, end) of each row of a partition.
//
// Layer: sql/select. A call without a frame clause gets RANGE UNBOUNDED
// PRECEDING .. CURRENT ROW when it has a window ORDER BY, else the whole
// partition. Bounds are ordered UNBOUNDED PRECEDING < n PRECEDING < CURRENT
// ROW < n FOLLOWING < UNBOUNDED FOLLOWING by their kind alone; a start after
// its end, a start of UNBOUNDED FOLLOWING or an end of UNBOUNDED PRECEDING is
// "invalid value: invalid window frame bounds". ROWS offsets are constant
// nonnegative INTEGERs, evaluated once; RANGE takes only UNBOUNDED and
// CURRENT ROW bounds. Functions that ignore their frame (ROW_NUMBER, RANK,
// ...) still have their clause checked, except that a RANGE clause on them is
// never refused for its offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {
struct Expr;
}  // namespace orvanta::sql

namespace orvanta::sql::frontend {
struct FrameBound;
struct WindowSpec;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::select {

struct SelectContext;

// A row offset of a ROWS bound: none for UNBOUNDED, 0 for CURRENT ROW, -n for
// n PRECEDING, +n for n FOLLOWING. 128 bits, so position + offset never wraps.
using FrameOffset = std::optional<__int128>;

// Positions (first, last), both inclusive and relative to the partition, of
// the peer group a position belongs to.
using PeerRange = std::pair<std::size_t, std::size_t>;

struct WindowFramePlan {
  enum class Kind : std::uint8_t { Rows, Range, NotConsumed };
  Kind kind = Kind::NotConsumed;
  // Rows.
  FrameOffset start_offset;
  FrameOffset end_offset;
  // Range: otherwise that side is CURRENT ROW (the row's peer group).
  bool start_unbounded = true;
  bool end_unbounded = true;

  // Every row's frame is its whole partition.
  bool whole_partition() const noexcept;
  // A Range plan that needs the partition's peer groups.
  bool needs_peers() const noexcept;
};

// SUM, AVG, MIN, MAX, COUNT, FIRST_VALUE and LAST_VALUE (upper case).
bool window_function_uses_frame(std::string_view upper_name) noexcept;

// Whether a row value, an aggregate, a window call or a subquery can reach
// the expression's value; literals, parameters and bound outer columns
// cannot.
bool expr_depends_on_rows(const Expr& expr);

// The offset of one bound; a PRECEDING/FOLLOWING offset that depends on rows
// or is not an INTEGER >= 0 is refused, an evaluation error is returned.
Result<FrameOffset, SqlError> rows_frame_offset(const frontend::FrameBound& bound, const SelectContext& context);

// The frame plan of one call (`upper_name` already checked).
Result<WindowFramePlan, SqlError> plan_window_frame(const frontend::WindowSpec& spec, std::string_view upper_name,
                                                    const SelectContext& context);

// The frame of position p of a partition of n rows: [start, end) with
// 0 <= start <= end <= n. `peers` (one range per position) is read only for
// a Range plan that needs it.
std::pair<std::size_t, std::size_t> frame_bounds(const WindowFramePlan& plan, std::size_t p, std::size_t n,
                                                 std::span<const PeerRange> peers);

}  // namespace orvanta::sql::select
