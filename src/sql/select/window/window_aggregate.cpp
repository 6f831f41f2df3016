// SUM, AVG, COUNT, MIN and MAX over the frames of one partition.
//
// The frame shape picks the strategy; every strategy gives exactly the value
// a fresh fold of the row's frame, in position order, would give:
//   - whole partition: one fold, copied to every row;
//   - growing (a fixed start, or RANGE ending at the peer group): the state
//     keeps what it has and adds the rows that entered; it restarts when the
//     start moves;
//   - sliding (ROWS with an offset start; both bounds only move forward): SUM,
//     AVG and COUNT take leaving rows out again (an INTEGER exactly; a REAL
//     only when it is the last one, else the state restarts at the new start,
//     so REAL sums are always folded in order); MIN and MAX keep a queue of
//     the candidates, used only when the partition's values are totally
//     ordered (no NaN, no ARRAY, no REAL beside an INTEGER past 2^53);
//   - suffix (RANGE from the peer group to the end): one backward pass, used
//     when it cannot differ from the forward folds (COUNT; SUM and AVG over
//     INTEGERs and NULLs only; MIN and MAX over totally ordered values);
//   - per row: a fresh fold of each frame; a row whose frame equals the
//     previous row's copies its value.
#include <cmath>
#include <deque>
#include <limits>

#include "common/internal_error.h"
#include "common/never_destroyed.h"
#include "sql/select/row_set_cancel.h"
#include "sql/select/window/window_accumulators.h"
#include "sql/select/window/window_computation.h"
#include "sql/value/value_compare.h"

namespace orvanta::sql::select {

namespace {

const Value& null_value() {
  static const NeverDestroyed<Value> kNull;
  return *kNull;
}

// The argument of position i, or NULL for COUNT(*).
const Value& input(const PartitionView& v, std::size_t i) {
  return v.args.width() == 0 ? null_value() : v.arg(i);
}

// Polls the cancel flag before steps 0, 256, 512, ... of all the loops of one
// computation together.
class Poller {
 public:
  explicit Poller(const CancelFlag* cancel) : cancel_(cancel) {}
  Result<void, SqlError> step() { return poll_cancel(cancel_, steps_++); }

 private:
  const CancelFlag* cancel_;
  std::size_t steps_ = 0;
};

// Candidates of a sliding MIN/MAX frame, in position order, each strictly
// better than every later one.
class MinMaxDeque {
 public:
  explicit MinMaxDeque(const MinMaxAccumulator& order) : order_(order) {}

  void push(std::size_t position, const Value& v) {
    if (v.is_null()) return;
    while (!entries_.empty() && order_.better(v, entries_.back().second)) entries_.pop_back();
    entries_.emplace_back(position, v);
  }
  void expire(std::size_t start) {
    while (!entries_.empty() && entries_.front().first < start) entries_.pop_front();
  }
  Value front() const { return entries_.empty() ? Value::null() : entries_.front().second; }

 private:
  const MinMaxAccumulator& order_;
  std::deque<std::pair<std::size_t, Value>> entries_;
};

enum class Strategy : std::uint8_t { Whole, Growing, Sliding, Suffix };

bool exactly_real(std::int64_t i) {
  const double d = static_cast<double>(i);
  return d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == i;
}

Result<bool, SqlError> values_totally_ordered(const PartitionView& v) {
  bool real = false, wide_integer = false;
  for (std::size_t i = 0; i < v.rows.size(); ++i) {
    ORV_CHECK(poll_cancel(v.cancel, i));
    const Value& x = input(v, i);
    if (x.is(TypeTag::Array) || (x.is(TypeTag::Real) && std::isnan(x.as_real()))) return false;
    real = real || x.is(TypeTag::Real);
    wide_integer = wide_integer || (x.is(TypeTag::Integer) && !exactly_real(x.as_integer()));
  }
  return !(real && wide_integer);
}

Result<bool, SqlError> only_integers(const PartitionView& v) {
  for (std::size_t i = 0; i < v.rows.size(); ++i) {
    ORV_CHECK(poll_cancel(v.cancel, i));
    const Value& x = input(v, i);
    if (!x.is_null() && !x.is(TypeTag::Integer)) return false;
  }
  return true;
}

// The folding strategies over one state type (SlidingAggregate or
// MinMaxAccumulator); `fresh` is the empty state.
template <class State>
class Folds {
 public:
  Folds(const PartitionView& v, const WindowResults& out, const State& fresh)
      : v_(v), out_(out), fresh_(fresh), poll_(v.cancel) {}

  std::size_t size() const { return v_.rows.size(); }
  std::pair<std::size_t, std::size_t> frame(std::size_t i) const { return frame_bounds(v_.plan, i, size(), v_.peers); }
  void write(std::size_t i, Value value) const { out_.at(v_.rows[i]) = std::move(value); }

  Result<Value, SqlError> fold(std::size_t s, std::size_t e) {
    State state = fresh_;
    for (std::size_t i = s; i < e; ++i) {
      ORV_CHECK(poll_.step());
      ORV_CHECK(state.add(input(v_, i)));
    }
    return state.finish();
  }

  Result<void, SqlError> whole() {
    const Value value = ORV_TRY(fold(0, size()));
    for (std::size_t i = 0; i < size(); ++i) {
      ORV_CHECK(poll_.step());
      write(i, value);
    }
    return {};
  }

  Result<void, SqlError> growing() {
    State state = fresh_;
    std::size_t start = 0, end = 0;
    for (std::size_t i = 0; i < size(); ++i) {
      ORV_CHECK(poll_.step());
      const auto [s, e] = frame(i);
      if (s != start) state = fresh_;
      for (std::size_t p = s != start ? s : std::max(end, s); p < e; ++p) {
        ORV_CHECK(poll_.step());
        ORV_CHECK(state.add(input(v_, p)));
      }
      write(i, ORV_TRY(state.finish()));
      start = s;
      end = std::max(e, s);
    }
    return {};
  }

  Result<void, SqlError> per_row() {
    std::optional<std::pair<std::size_t, std::size_t>> last;
    Value value;
    for (std::size_t i = 0; i < size(); ++i) {
      ORV_CHECK(poll_.step());
      const auto bounds = frame(i);
      if (bounds != last) value = ORV_TRY(fold(bounds.first, bounds.second));
      last = bounds;
      write(i, value);
    }
    return {};
  }

 private:
  const PartitionView& v_;
  const WindowResults& out_;
  const State& fresh_;
  Poller poll_;
};

Result<void, SqlError> sliding_sum(const PartitionView& v, const WindowResults& out, SlidingAggregate fresh) {
  SlidingAggregate state = fresh;
  Poller poll(v.cancel);
  const std::size_t m = v.rows.size();
  std::size_t start = 0, end = 0;
  for (std::size_t i = 0; i < m; ++i) {
    ORV_CHECK(poll.step());
    const auto [s, e] = frame_bounds(v.plan, i, m, v.peers);
    std::size_t from = std::max(end, s);
    for (std::size_t p = start; p < std::min(end, s); ++p) {
      ORV_CHECK(poll.step());
      if (state.remove(input(v, p))) continue;
      state = fresh;
      from = s;
      break;
    }
    for (std::size_t p = from; p < e; ++p) {
      ORV_CHECK(poll.step());
      ORV_CHECK(state.add(input(v, p)));
    }
    out.at(v.rows[i]) = ORV_TRY(state.finish());
    start = s;
    end = std::max(e, s);
  }
  return {};
}

Result<void, SqlError> sliding_min_max(const PartitionView& v, const WindowResults& out,
                                       const MinMaxAccumulator& order) {
  MinMaxDeque deque(order);
  Poller poll(v.cancel);
  const std::size_t m = v.rows.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < m; ++i) {
    ORV_CHECK(poll.step());
    const auto [s, e] = frame_bounds(v.plan, i, m, v.peers);
    for (std::size_t p = std::max(end, s); p < e; ++p) {
      ORV_CHECK(poll.step());
      deque.push(p, input(v, p));
    }
    deque.expire(s);
    out.at(v.rows[i]) = deque.front();
    end = std::max(end, e);
  }
  return {};
}

// Frames [first of the peer group, end of partition): walked backwards one
// peer group at a time.
template <class Add, class Finish>
Result<void, SqlError> suffix(const PartitionView& v, const WindowResults& out, Add add, Finish finish) {
  std::size_t i = v.rows.size();
  Poller poll(v.cancel);
  while (i > 0) {
    if (i > v.peers.size()) unreachable("window row index out of bounds");
    const std::size_t first = v.peers[i - 1].first;
    for (std::size_t p = i; p-- > first;) {
      ORV_CHECK(poll.step());
      add(input(v, p));
    }
    const Value value = ORV_TRY(finish());
    for (std::size_t p = first; p < i; ++p) {
      ORV_CHECK(poll.step());
      out.at(v.rows[p]) = value;
    }
    i = first;
  }
  return {};
}

Strategy choose_strategy(const WindowFramePlan& plan) {
  if (plan.whole_partition()) return Strategy::Whole;
  if (plan.kind == WindowFramePlan::Kind::Range) return plan.end_unbounded ? Strategy::Suffix : Strategy::Growing;
  if (plan.kind != WindowFramePlan::Kind::Rows) unreachable("this function does not consume its frame");
  return plan.start_offset ? Strategy::Sliding : Strategy::Growing;
}

Result<void, SqlError> sum_avg_count(SlidingAggregate::Kind kind, const PartitionView& v, const WindowResults& out) {
  const SlidingAggregate fresh(kind, v.args.width() == 0);
  Folds<SlidingAggregate> folds(v, out, fresh);
  switch (choose_strategy(v.plan)) {
    case Strategy::Whole: return folds.whole();
    case Strategy::Growing: return folds.growing();
    case Strategy::Sliding: return sliding_sum(v, out, fresh);
    case Strategy::Suffix:
      if (kind != SlidingAggregate::Kind::Count && !ORV_TRY(only_integers(v))) return folds.per_row();
      {
        SlidingAggregate state = fresh;
        return suffix(
            v, out, [&](const Value& x) { (void)state.add(x); }, [&] { return state.finish(); });
      }
  }
  unreachable("windowed aggregate without a strategy");
}

Result<void, SqlError> min_max(bool is_min, const PartitionView& v, const WindowResults& out) {
  const MinMaxAccumulator fresh(is_min, v.collation);
  Folds<MinMaxAccumulator> folds(v, out, fresh);
  switch (choose_strategy(v.plan)) {
    case Strategy::Whole: return folds.whole();
    case Strategy::Growing: return folds.growing();
    case Strategy::Sliding:
      if (!ORV_TRY(values_totally_ordered(v))) return folds.per_row();
      return sliding_min_max(v, out, fresh);
    case Strategy::Suffix:
      if (!ORV_TRY(values_totally_ordered(v))) return folds.per_row();
      {
        MinMaxAccumulator state = fresh;
        return suffix(
            v, out, [&](const Value& x) { state.add_backwards(x); }, [&] { return state.finish(); });
      }
  }
  unreachable("windowed aggregate without a strategy");
}

}  // namespace

bool is_windowed_aggregate(std::string_view name) noexcept {
  return name == "SUM" || name == "AVG" || name == "COUNT" || name == "MIN" || name == "MAX";
}

Result<void, SqlError> compute_windowed_aggregate(std::string_view name, const PartitionView& v,
                                                  const WindowResults& out) {
  if (name == "SUM") return sum_avg_count(SlidingAggregate::Kind::Sum, v, out);
  if (name == "AVG") return sum_avg_count(SlidingAggregate::Kind::Avg, v, out);
  if (name == "COUNT") return sum_avg_count(SlidingAggregate::Kind::Count, v, out);
  if (name == "MIN") return min_max(true, v, out);
  if (name == "MAX") return min_max(false, v, out);
  unreachable("windowed aggregate without a computation");
}

}  // namespace orvanta::sql::select
