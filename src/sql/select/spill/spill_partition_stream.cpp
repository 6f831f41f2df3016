/*
 * Computes window calls over one partition stored in a file, without holding the partition in
 * memory. partition_streams tells beforehand whether each call has such a computation, and
 * stream_partition relies on that answer. A Stream keeps a CallState per call, whose Kind selects
 * how values are found: from counters, a fold, or a cursor of the call's own over the same file.
 * run() first makes the passes that must look ahead, then walks the rows once in window order,
 * while another cursor finds where peer groups end. Rows leave with their values and scan position
 * appended.
 */
#include "sql/select/spill/spill_partition_stream.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "common/internal_error.h"
#include "sql/eval/evaluator.h"
#include "sql/rows/column_map.h"
#include "sql/select/row_set_cancel.h"
#include "sql/select/select_context.h"
#include "sql/select/spill/spill_run.h"
#include "sql/select/spill/spill_window_output.h"
#include "sql/select/window/window_accumulators.h"
#include "sql/select/window/window_computation.h"

namespace orvanta::sql::select {

namespace {

enum class Kind : std::uint8_t {
  RowNumber, Rank, DenseRank,
  Whole,    // a fold of the whole partition
  Group,    // a fold up to the row's last peer
  Running,  // a fold up to the row
  First,    // the partition's first argument
  Offset,   // LAG, LEAD
  Ntile,
  Sliding,  // a fold of ROWS frames of a bounded width: held while it is the frame
};

// The widest ROWS offset a sliding frame streams with: its values are held.
constexpr __int128 kLargestStreamedRowsOffset = 4096;

// Picks the cheapest way to stream a frame, or none, in which case the sink holds the partition
// whole. ROWS from UNBOUNDED PRECEDING to CURRENT ROW is Running, and from 2 PRECEDING to CURRENT
// ROW is Sliding. From UNBOUNDED PRECEDING to 1 FOLLOWING has no start offset and a nonzero end,
// so it gets none.
std::optional<Kind> fold_kind(const WindowFramePlan& plan) {
  if (plan.whole_partition()) return Kind::Whole;
  if (plan.kind == WindowFramePlan::Kind::Range && plan.start_unbounded && !plan.end_unbounded) return Kind::Group;
  if (plan.kind != WindowFramePlan::Kind::Rows) return std::nullopt;
  if (!plan.start_offset && plan.end_offset && *plan.end_offset == 0) return Kind::Running;
  // Both signs are limited, so a frame spans at most 8193 positions, from -4096 to 4096. Those
  // arguments are held in memory and folded again for each row.
  const auto bounded = [](const FrameOffset& o) {
    return o && *o >= -kLargestStreamedRowsOffset && *o <= kLargestStreamedRowsOffset;
  };
  if (bounded(plan.start_offset) && bounded(plan.end_offset)) return Kind::Sliding;
  return std::nullopt;
}

std::optional<Kind> stream_kind(const WindowCall& call) {
  const std::string_view name = call.name;
  if (name == "ROW_NUMBER") return Kind::RowNumber;
  if (name == "RANK") return Kind::Rank;
  if (name == "DENSE_RANK") return Kind::DenseRank;
  if (name == "LAG" || name == "LEAD") {
    // The cursor for LAG and LEAD only moves forward. An offset that changed from row to row could
    // ask for a position already passed.
    if (call.args.size() > 1 && expr_depends_on_rows(call.args[1])) return std::nullopt;
    return Kind::Offset;
  }
  if (name == "NTILE") return Kind::Ntile;
  if (name == "FIRST_VALUE") {
    const std::optional<Kind> kind = fold_kind(call.plan);
    if (kind == Kind::Sliding) return kind;
    // Whole, Group and Running frames all start at the partition's first row, so the first
    // argument answers them without a fold. A sliding frame's start moves, and it keeps its own
    // kind above.
    return kind ? std::optional(Kind::First) : std::nullopt;
  }
  if (name == "LAST_VALUE" || is_windowed_aggregate(name)) return fold_kind(call.plan);
  return std::nullopt;
}

// The fold of SUM, AVG, COUNT, MIN, MAX, LAST_VALUE or FIRST_VALUE.
class Fold {
 public:
  explicit Fold(const WindowCall& call) : first_(call.name == "FIRST_VALUE") {
    const std::string_view name = call.name;
    if (name == "SUM") sum_.emplace(SlidingAggregate::Kind::Sum, false);
    if (name == "AVG") sum_.emplace(SlidingAggregate::Kind::Avg, false);
    // The flag is set for COUNT without arguments, for which argument() passes NULL on each row.
    if (name == "COUNT") sum_.emplace(SlidingAggregate::Kind::Count, call.args.empty());
    if (name == "MIN" || name == "MAX") min_max_.emplace(name == "MIN", call.collation);
  }

  Result<void, SqlError> add(const Value& v) {
    if (sum_) return sum_->add(v);
    if (min_max_) return min_max_->add(v);
    // FIRST_VALUE keeps the value of the first call to add(), even a NULL one, as any_ and not the
    // value marks it as seen. LAST_VALUE overwrites it each time.
    if (!first_ || !any_) last_ = v;
    any_ = true;
    return {};
  }
  Result<Value, SqlError> finish() const {
    if (sum_) return sum_->finish();
    if (min_max_) return min_max_->finish();
    return last_;
  }

 private:
  std::optional<SlidingAggregate> sum_;
  std::optional<MinMaxAccumulator> min_max_;
  bool first_;
  bool any_ = false;
  Value last_;  // LAST_VALUE, FIRST_VALUE
};

struct CallState {
  Kind kind;
  const WindowCall* call;
  Fold fold;  // from the partition's start
  Value value{};  // Whole and Group: the fold's value; First: the first argument
  // Offset: a cursor at position `read` - 1 and that row's argument.
  // Sliding: a cursor at the frame's end, and the frame's arguments.
  std::optional<SpillRunCursor> at{};
  // Positions this call's own cursor has consumed, independent of the row run() is at.
  std::size_t read = 0;
  std::deque<Value> frame{};  // Sliding: positions read - frame.size() .. read - 1
  // Ntile: the first position with an argument, the buckets, the bucket
  // of the row and the rows it still takes.
  std::size_t first = 0;
  std::size_t buckets = 0;
  std::size_t bucket = 1;
  std::size_t left = 0;
};

// Serves one run() over one partition: folds, cursors and bucket counts advance as rows pass and
// are not rewound.
class Stream {
 public:
  Stream(const StoredPartition& partition, const WindowCalls& calls, const PipelineInput& input,
         std::size_t partition_keys, std::span<const sql::OrderByItem> directions,
         std::span<const std::optional<Collation>> collations)
      : partition_(partition),
        input_(input),
        map_(input.input_columns),
        scope_(make_eval_scope(input.context, &map_)),
        partition_keys_(partition_keys),
        directions_(directions),
        collations_(collations) {
    for (const WindowCall& call : calls.calls()) {
      const std::optional<Kind> kind = stream_kind(call);
      if (!kind) unreachable("a window call that does not stream");
      states_.push_back(CallState{*kind, &call, Fold(call)});
    }
  }

  Result<void, SqlError> run(SpillWindowOutput& output) {
    // Whole folds and NTILE's bucket count depend on rows beyond the first, so both are settled
    // before any row is output.
    ORV_CHECK(fold_whole());
    for (CallState& s : states_) {
      if (s.kind == Kind::Ntile) ORV_CHECK(prepare_ntile(s));
    }
    // Only the calls that know peer groups need the cursor that reads ahead.
    bool peers_needed = false;
    for (const CallState& s : states_) {
      peers_needed = peers_needed || s.kind == Kind::Group || s.kind == Kind::Rank || s.kind == Kind::DenseRank;
    }
    // With no blocks to read, the leading cursor costs no second pass over the file.
    SpillRunCursor lead(partition_.file, peers_needed ? partition_.run : std::vector<SpillBlock>{});
    SpillRunCursor trail(partition_.file, partition_.run);
    Row lead_keys;
    Row lead_row;
    bool lead_has = peers_needed && ORV_TRY(lead.next(lead_keys, lead_row));
    std::size_t group_start = 0;
    // Without peer groups the end is set to the row count, which i does not reach inside the loop,
    // so the group step below is skipped.
    std::size_t group_end = peers_needed ? 0 : partition_.rows;
    std::int64_t dense = 0;
    Row keys;
    Row row;
    for (std::size_t i = 0; i < partition_.rows; ++i) {
      ORV_CHECK(poll_cancel(input_.context.cancel, i));
      // The row starts a new peer group, whose rows are read ahead before any of them gets a
      // value. For order keys 10, 10, 20 the groups start at positions 0 and 2, so RANK gives 1,
      // 1, 3 and DENSE_RANK gives 1, 1, 2.
      if (i == group_end) {
        if (!lead_has) unreachable("a stored partition shorter than its count");
        group_start = i;
        ++dense;
        // A copy, since reading ahead overwrites lead_keys.
        const Row first = lead_keys;
        // The body runs before the peer test, so the group takes at least one row and group_end
        // moves past i.
        do {
          for (CallState& s : states_) {
            if (s.kind == Kind::Group) ORV_CHECK(s.fold.add(ORV_TRY(argument(*s.call, 0, lead_row))));
          }
          ++group_end;
          lead_has = ORV_TRY(lead.next(lead_keys, lead_row));
        } while (lead_has && peers(first, lead_keys));
        for (CallState& s : states_) {
          // The fold is not reset between groups, so the value covers the partition from its start
          // to the last peer.
          if (s.kind == Kind::Group) s.value = ORV_TRY(s.fold.finish());
        }
      }
      if (!ORV_TRY(trail.next(keys, row))) unreachable("a stored partition shorter than its count");
      std::vector<Value> values;
      values.reserve(states_.size());
      // Values are collected apart from the row, so each call's arguments are evaluated against
      // the stored columns and not against another call's result.
      for (CallState& s : states_) values.push_back(ORV_TRY(value_at(s, i, group_start, dense, row)));
      const std::size_t width = row.size();
      row.resize(width + values.size());
      for (std::size_t k = 0; k < values.size(); ++k) row[width + k] = std::move(values[k]);
      row.push_back(std::move(keys.back()));  // the scan position
      ORV_CHECK(output.add(std::move(row)));
    }
    return {};
  }

 private:
  Result<Value, SqlError> argument(const WindowCall& call, std::size_t j, const Row& row) {
    if (j >= call.args.size()) return Value::null();  // COUNT(*)
    scope_.row = row;
    return eval::eval_expr_in_context(call.args[j], eval::EvalEnv{scope_, input_.context.resolver});
  }

  bool peers(const Row& a, const Row& b) const {
    const std::size_t n = directions_.size() - partition_keys_;
    // Keys after the PARTITION BY ones belong to the window's ORDER BY. With none, all rows of the
    // partition are peers.
    if (n == 0) return true;
    return compare_order_by(std::span<const Value>(a).subspan(partition_keys_, n),
                            std::span<const Value>(b).subspan(partition_keys_, n),
                            directions_.subspan(partition_keys_), collations_.subspan(partition_keys_)) == 0;
  }

  // The folds of the whole partition, in one pass ahead of the others.
  Result<void, SqlError> fold_whole() {
    bool any = false;
    for (const CallState& s : states_) any = any || s.kind == Kind::Whole;
    if (!any) return {};
    SpillRunCursor cursor(partition_.file, partition_.run);
    Row keys;
    Row row;
    for (std::size_t i = 0; ORV_TRY(cursor.next(keys, row)); ++i) {
      ORV_CHECK(poll_cancel(input_.context.cancel, i));
      for (CallState& s : states_) {
        if (s.kind == Kind::Whole) ORV_CHECK(s.fold.add(ORV_TRY(argument(*s.call, 0, row))));
      }
    }
    for (CallState& s : states_) {
      if (s.kind == Kind::Whole) s.value = ORV_TRY(s.fold.finish());
    }
    return {};
  }

  // Must be called once per row and call, with i ascending from 0: Running adds a row to its fold,
  // Ntile uses up a bucket place, and the cursors move on.
  Result<Value, SqlError> value_at(CallState& s, std::size_t i, std::size_t group_start, std::int64_t dense,
                                   const Row& row) {
    switch (s.kind) {
      case Kind::RowNumber: return Value::integer(static_cast<std::int64_t>(i + 1));
      case Kind::Rank: return Value::integer(static_cast<std::int64_t>(group_start + 1));
      case Kind::DenseRank: return Value::integer(dense);
      case Kind::Whole:
      case Kind::Group: return s.value;
      case Kind::Running:
        ORV_CHECK(s.fold.add(ORV_TRY(argument(*s.call, 0, row))));
        return s.fold.finish();
      case Kind::First:
        if (i == 0) s.value = ORV_TRY(argument(*s.call, 0, row));
        return s.value;
      case Kind::Offset: return offset_value(s, i, row);
      case Kind::Ntile: return ntile_value(s, i);
      case Kind::Sliding: return sliding_value(s, i);
    }
    unreachable("a window call that does not stream");
  }

  // NTILE as the window road computes it: k from the first row whose
  // argument is not NULL, the rows before it NULL.
  Result<void, SqlError> prepare_ntile(CallState& s) {
    SpillRunCursor cursor(partition_.file, partition_.run);
    Row keys;
    Row row;
    std::size_t m = partition_.rows;
    // Stops at the first argument that is not NULL, leaving its position in s.first. Arguments
    // after it are not looked at.
    for (s.first = 0; ORV_TRY(cursor.next(keys, row)); ++s.first) {
      ORV_CHECK(poll_cancel(input_.context.cancel, s.first));
      const Value k = ORV_TRY(argument(*s.call, 0, row));
      if (k.is_null()) continue;
      if (!k.is(TypeTag::Integer) || k.as_integer() < 1) {
        return std::unexpected(invalid_value("NTILE argument must be a positive integer"));
      }
      // At least 1, as both k and the row count are, so the divisions below are defined. More
      // buckets than rows are cut to one per row.
      s.buckets = std::min(static_cast<std::uint64_t>(k.as_integer()), static_cast<std::uint64_t>(m));
      // Earlier buckets take the remainder. For 10 rows and NTILE(3), q is 3 and r is 1, so the
      // buckets hold 4, 3 and 3 rows.
      s.left = m / s.buckets + (m % s.buckets > 0 ? 1 : 0);
      return {};
    }
    return {};  // every argument NULL: every value NULL
  }

  Value ntile_value(CallState& s, std::size_t i) {
    // No buckets means that each argument was NULL. Rows before s.first use up no bucket place,
    // though the bucket sizes are worked out from the whole partition's row count.
    if (s.buckets == 0 || i < s.first) return Value::null();
    const std::size_t q = partition_.rows / s.buckets;
    const std::size_t r = partition_.rows % s.buckets;
    if (s.left == 0 && s.bucket < s.buckets) {
      ++s.bucket;
      s.left = q + (s.bucket <= r ? 1 : 0);
    }
    const Value value = Value::integer(static_cast<std::int64_t>(s.bucket));
    if (s.left > 0) --s.left;
    return value;
  }

  // A fresh fold of the row's ROWS frame, in position order.
  Result<Value, SqlError> sliding_value(CallState& s, std::size_t i) {
    // The bounds are half open, end excluded. In a partition of 4 rows, 1 PRECEDING to 1 FOLLOWING
    // gives row 2 the frame from 1 to 4: the cursor reads through position 3, position 0 is
    // dropped, and `from` becomes 1.
    const auto [start, end] = frame_bounds(s.call->plan, i, partition_.rows, {});
    if (!s.at) s.at.emplace(partition_.file, partition_.run);
    Row keys;
    Row row;
    while (s.read < end) {
      if (!ORV_TRY(s.at->next(keys, row))) unreachable("a stored partition shorter than its count");
      ++s.read;
      s.frame.push_back(ORV_TRY(argument(*s.call, 0, row)));
    }
    while (!s.frame.empty() && s.read - s.frame.size() < start) s.frame.pop_front();
    // Built anew for each row, because Fold can add values but not take them out.
    Fold fold(*s.call);
    const std::size_t from = s.read - s.frame.size();
    for (std::size_t p = start; p < end; ++p) ORV_CHECK(fold.add(s.frame[p - from]));
    return fold.finish();
  }

  // LAG and LEAD as the window road computes them.
  Result<Value, SqlError> offset_value(CallState& s, std::size_t i, const Row& row) {
    const WindowCall& call = *s.call;
    __int128 offset = 1;
    if (call.args.size() > 1) {
      const Value given = ORV_TRY(argument(call, 1, row));
      if (given.is_null()) return Value::null();
      if (!given.is(TypeTag::Integer)) {
        return std::unexpected(SqlError(SqlError::TypeMismatch{"INTEGER", given.data_type().to_string()}));
      }
      offset = given.as_integer();
    }
    // Signed 128-bit arithmetic keeps an extreme 64-bit offset from overflowing. LAG by 2 at row 1
    // gives -1, outside the partition, so the third argument or NULL is returned.
    const __int128 t = static_cast<__int128>(i) + (call.name == "LAG" ? -offset : offset);
    if (t < 0 || t >= static_cast<__int128>(partition_.rows)) {
      return call.args.size() > 2 ? argument(call, 2, row) : Result<Value, SqlError>(Value::null());
    }
    if (!s.at) s.at.emplace(partition_.file, partition_.run);
    Row keys;
    Row at_row;
    // The offset is the same for every row, so the target only moves forward.
    while (static_cast<__int128>(s.read) <= t) {
      if (!ORV_TRY(s.at->next(keys, at_row))) unreachable("a stored partition shorter than its count");
      ++s.read;
      // The argument is evaluated only at the target. With LEAD by 2, row 0 reads positions 0, 1
      // and 2 and keeps the value of 2, and row 1 reads just position 3.
      if (static_cast<__int128>(s.read) > t) s.value = ORV_TRY(argument(call, 0, at_row));
    }
    return s.value;
  }

  const StoredPartition& partition_;
  const PipelineInput& input_;
  ColumnMap map_;
  eval::EvalScope scope_;
  std::size_t partition_keys_;
  std::span<const sql::OrderByItem> directions_;
  std::span<const std::optional<Collation>> collations_;
  std::vector<CallState> states_;
};

}  // namespace

// Asked before any partition is read; a single call that cannot stream makes the sink hold
// partitions in memory.
bool partition_streams(const WindowCalls& calls) {
  for (const WindowCall& call : calls.calls()) {
    if (!stream_kind(call)) return false;
  }
  return true;
}

// Requires partition_streams(calls) to be true, as the Stream constructor treats a call without a
// kind as unreachable. The directions and collations must list the partition keys first.
Result<void, SqlError> stream_partition(const StoredPartition& partition, const WindowCalls& calls,
                                        const PipelineInput& input, std::size_t partition_keys,
                                        std::span<const sql::OrderByItem> directions,
                                        std::span<const std::optional<Collation>> collations,
                                        SpillWindowOutput& output) {
  Stream stream(partition, calls, input, partition_keys, directions, collations);
  return stream.run(output);
}

}  // namespace orvanta::sql::select
