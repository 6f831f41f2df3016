/*
 * Sorts pairs that may not fit in memory. add() holds pairs until their charge passes the budget,
 * then write_run sorts them, writes them out and starts again from nothing. finish() either works
 * out the order of the held pairs or writes the last run, merges runs until at most fan_in_ remain
 * and opens the final merge. next() and append_rows() draw from whichever of the two finish()
 * prepared, so the calls must come in the order add, finish, next.
 */
#include "sql/select/spill/spill_sorter.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "common/endian.h"
#include "common/stable_sort.h"
#include "sql/rows/row_encoding.h"
#include "sql/rows/row_heap_bytes.h"
#include "sql/select/spill/spill_run.h"

namespace orvanta::sql::select {

namespace {

// Key rows holding only INTEGERs and NULLs, copied into flat arrays (row i's
// key k at i * width + k): the sort then reads two compact arrays instead of
// chasing each Value, in the same order as compare_order_by gives them.
struct IntegerKeys {
  std::size_t width = 0;
  std::vector<std::int64_t> values;
  std::vector<std::uint8_t> nulls;
};

// Under the ORDER BY rule (`order_by`) only the first `width` keys are
// compared: a key row may carry more after them.
std::optional<IntegerKeys> integer_keys(const std::vector<Row>& keys, std::size_t width, bool order_by) {
  const bool nulls_allowed = order_by;
  IntegerKeys out;
  out.width = width;
  out.values.resize(keys.size() * width);
  out.nulls.resize(keys.size() * width);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Group keys must all have the same width, because compare() would stop at the shorter row; a
    // mismatch leaves the sort to compare().
    if (order_by ? keys[i].size() < width : keys[i].size() != width) return std::nullopt;
    for (std::size_t k = 0; k < width; ++k) {
      const Value& v = keys[i][k];
      if (v.is(TypeTag::Integer)) {
        out.values[i * width + k] = v.as_integer();
      } else if (v.is_null() && nulls_allowed) {
        // The value slot stays 0 and is not compared: the ORDER BY comparison looks at the NULL
        // marks first.
        out.nulls[i * width + k] = 1;
      } else {
        return std::nullopt;
      }
    }
  }
  return out;
}

}  // namespace

// A k-way merge: one cursor per run and the current pair of each run not
// yet ended.
struct SpillSorter::Merge {
  struct Head {
    Row keys;
    Row row;
    // The index into cursors. It is kept here because heads shrinks as runs end, so a head's
    // position stops matching its cursor's.
    std::size_t run = 0;
  };
  std::vector<Cursor> cursors;
  std::vector<Head> heads;
};

// block_bytes_ must be declared before fan_in_, which is computed from it. A budget of 16 MiB
// gives 256 KiB blocks and a fan-in of 32; one of 1 MiB gives the same blocks and a fan-in of 2.
// The floor of 2 matters: merging runs one at a time would not reduce their number, and the loop
// in finish() would not end.
SpillSorter::SpillSorter(std::vector<sql::OrderByItem> directions, KeyCollations collations,
                         const CancelFlag* cancel, std::optional<std::size_t> keep, std::size_t budget)
    : directions_(std::move(directions)),
      collations_(std::move(collations)),
      cancel_(cancel),
      keep_(keep),
      budget_(budget),
      block_bytes_(spill_block_bytes(budget)),
      fan_in_(std::max<std::size_t>(2, budget / (2 * block_bytes_))) {}

SpillSorter::SpillSorter(GroupKeyOrder, const CancelFlag* cancel, std::size_t budget)
    : SpillSorter({}, {}, cancel, std::nullopt, budget) {
  group_keys_ = true;
}

// Defined here, where Merge is complete, as the unique_ptr needs it to destroy one.
SpillSorter::~SpillSorter() = default;

int SpillSorter::compare(const Row& a, const Row& b) const {
  if (!group_keys_) return compare_order_by(a, b, directions_, collations_);
  // Compares the shared prefix, so rows of different lengths that agree over it count as equal.
  for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
    if (const int c = Value::cmp_mixed(a[k], b[k]); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

Result<void, SqlError> SpillSorter::add(Row keys, Row row) {
  held_ += row_bytes(keys) + row_bytes(row) + sizeof(std::size_t);
  keys_.push_back(std::move(keys));
  rows_.push_back(std::move(row));
  // Checked after the pair is taken, so the charge may pass the budget by up to one pair.
  if (held_ > budget_) ORV_CHECK(write_run());
  return {};
}

// Sorts positions rather than pairs. They start in arrival order and the sort is stable, so equal
// keys stay in that order.
Result<std::vector<std::size_t>, SqlError> SpillSorter::held_order() const {
  std::vector<std::size_t> order(keys_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto poll = [this] { return is_cancelled(cancel_); };
  // Group keys order NULL through cmp_mixed: only the ORDER BY rule's NULL
  // placement is copied here.
  const std::size_t width = group_keys_ ? (keys_.empty() ? 0 : keys_[0].size()) : directions_.size();
  bool sorted = false;
  if (const std::optional<IntegerKeys> ints = integer_keys(keys_, width, !group_keys_)) {
    const auto less = [this, &ints](std::size_t a, std::size_t b) {
      const std::int64_t* x = ints->values.data() + a * ints->width;
      const std::int64_t* y = ints->values.data() + b * ints->width;
      for (std::size_t k = 0; k < ints->width; ++k) {
        const bool descending = !group_keys_ && directions_[k].descending;
        if (!group_keys_) {
          const bool an = ints->nulls[a * ints->width + k] != 0;
          const bool bn = ints->nulls[b * ints->width + k] != 0;
          if (an && bn) continue;
          if (an || bn) {
            const sql::OrderByItem& item = directions_[k];
            const bool nulls_first =
                item.nulls == NullsOrder::Default ? !item.descending : item.nulls == NullsOrder::First;
            // Exactly one side is NULL here. Under the default placement an ascending key puts it
            // first: a NULL in a gives true, a NULL in b gives false. A descending key turns both
            // around.
            return an == nulls_first;
          }
        }
        // For 3 against 5, the test 3 < 5 is true: ascending puts a first, and descending turns
        // the answer to false.
        if (x[k] != y[k]) return (x[k] < y[k]) != descending;
      }
      return false;
    };
    sorted = stable_sort_cancellable(order, less, poll);
  } else {
    sorted = stable_sort_cancellable(
        order, [this](std::size_t a, std::size_t b) { return compare(keys_[a], keys_[b]) < 0; }, poll);
  }
  if (!sorted) return std::unexpected(cancelled_error());
  if (keep_ && order.size() > *keep_) order.resize(*keep_);
  return order;
}

Result<void, SqlError> SpillSorter::write_run() {
  const std::vector<std::size_t> order = ORV_TRY(held_order());
  if (!file_) file_.emplace(ORV_TRY(SpillFile::create()));
  SpillRunWriter writer(*file_, block_bytes_);
  for (std::size_t i : order) ORV_CHECK(writer.add(keys_[i], rows_[i]));
  runs_.push_back(ORV_TRY(writer.finish()));
  spilled_ = true;
  keys_.clear();
  rows_.clear();
  // clear() keeps the vectors' capacity, which held_ does not count once it is back at 0.
  keys_.shrink_to_fit();
  rows_.shrink_to_fit();
  held_ = 0;
  return {};
}

Result<void, SqlError> SpillSorter::open_merge(std::size_t first, std::size_t count, Merge& merge) {
  merge.cursors.reserve(count);
  // Takes the block lists out of runs_, so those entries must not be read again.
  for (std::size_t r = 0; r < count; ++r) merge.cursors.emplace_back(*file_, std::move(runs_[first + r]));
  for (std::size_t r = 0; r < count; ++r) {
    Merge::Head head;
    head.run = r;
    // A run may have no records, as when keep_ is 0; it then gets no head.
    if (ORV_TRY(merge.cursors[r].next(head.keys, head.row))) merge.heads.push_back(std::move(head));
  }
  return {};
}

Result<bool, SqlError> SpillSorter::merge_next(Merge& merge, Row& keys, Row& row) {
  if (merge.heads.empty()) return false;
  // The least head: the first in (keys, run) order. A linear pick over the
  // heads keeps every step in bounds whatever the comparator says (NaN keys).
  auto before = [this](const Merge::Head& a, const Merge::Head& b) {
    const int c = compare(a.keys, b.keys);
    return c != 0 ? c < 0 : a.run < b.run;
  };
  std::size_t least = 0;
  for (std::size_t i = 1; i < merge.heads.size(); ++i) {
    if (before(merge.heads[i], merge.heads[least])) least = i;
  }
  Merge::Head& head = merge.heads[least];
  keys = std::move(head.keys);
  row = std::move(head.row);
  // The slot just emptied is refilled from the same run, or dropped when that run has ended.
  if (!ORV_TRY(merge.cursors[head.run].next(head.keys, head.row))) {
    merge.heads.erase(merge.heads.begin() + static_cast<std::ptrdiff_t>(least));
  }
  return true;
}

Result<SpillSorter::Run, SqlError> SpillSorter::merge_runs(std::size_t first, std::size_t count) {
  Merge merge;
  ORV_CHECK(open_merge(first, count, merge));
  SpillRunWriter writer(*file_, block_bytes_);
  Row keys;
  Row row;
  std::size_t written = 0;
  while (ORV_TRY(merge_next(merge, keys, row))) {
    if (poll_due(written) && is_cancelled(cancel_)) return std::unexpected(cancelled_error());
    // Any further pair already has keep_ pairs before it, so it cannot be among the first keep_ of
    // the whole sort.
    if (keep_ && written >= *keep_) break;
    ORV_CHECK(writer.add(keys, row));
    ++written;
  }
  return writer.finish();
}

Result<void, SqlError> SpillSorter::finish() {
  if (!spilled_) {
    // Everything fits: the held pairs in order, no file.
    held_order_ = ORV_TRY(held_order());
    return {};
  }
  // Nothing is held if the last add() itself wrote a run.
  if (!keys_.empty()) ORV_CHECK(write_run());
  // Passes over the runs, each merging every fan_in_ neighbours into one, in
  // order: each pair still comes from its earlier run first among equals.
  while (runs_.size() > fan_in_) {
    std::vector<Run> merged;
    // With a fan-in of 32, 40 runs become two, from 32 and 8. A run left alone at the end is
    // carried over without being rewritten.
    for (std::size_t first = 0; first < runs_.size(); first += fan_in_) {
      const std::size_t count = std::min(fan_in_, runs_.size() - first);
      merged.push_back(count == 1 ? std::move(runs_[first]) : ORV_TRY(merge_runs(first, count)));
    }
    runs_ = std::move(merged);
  }
  merge_ = std::make_unique<Merge>();
  ORV_CHECK(open_merge(0, runs_.size(), *merge_));
  runs_.clear();
  return {};
}

Result<bool, SqlError> SpillSorter::next(Row& keys, Row& row) {
  if (keep_ && emitted_ >= *keep_) return false;
  if (!merge_) {
    if (emitted_ >= held_order_.size()) return false;
    // A position occurs once in held_order_, so a pair already moved out is not given again.
    const std::size_t at = held_order_[emitted_++];
    keys = std::move(keys_[at]);
    row = std::move(rows_[at]);
    return true;
  }
  if (!ORV_TRY(merge_next(*merge_, keys, row))) return false;
  ++emitted_;
  return true;
}

Result<void, SqlError> SpillSorter::append_rows(std::uint64_t offset, std::optional<std::uint64_t> limit,
                                                std::vector<Row>& out) {
  Row keys;
  Row row;
  // seen counts the pairs drawn by this call, while the limit is compared with the size of out, so
  // rows already in it count too. With offset 2 and limit 3, pairs 0 and 1 are dropped and 2, 3
  // and 4 are kept. A limit of 0 draws nothing.
  for (std::uint64_t seen = 0; !limit || out.size() < *limit; ++seen) {
    if (poll_due(seen) && is_cancelled(cancel_)) return std::unexpected(cancelled_error());
    if (!ORV_TRY(next(keys, row))) break;
    if (seen >= offset) out.push_back(std::move(row));
  }
  return {};
}

}  // namespace orvanta::sql::select
