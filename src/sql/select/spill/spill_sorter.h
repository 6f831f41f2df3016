// A sort of (keys, row) pairs within a memory budget: past the budget, the
// pairs held are sorted into a run written to a spill file (spill_file.h),
// and the runs are merged back in order at the end.
//
// Layer: sql/select. The order is the ORDER BY rule of compare_order_by
// (value_compare.h); pairs equal on every key keep their arrival order: each
// run is sorted stably, and among equal keys the merge takes the earlier run
// first. So the answer is the stable sort of every pair at once, the one the
// in-memory road gives. A sort that never passes its budget writes nothing
// and opens no file: its pairs are handed back as they came, for the
// in-memory road to sort.
//
// Memory: the pairs held (charged as row_bytes counts them) up to the budget,
// then one block per run being merged. When there are more runs than a
// budget's worth of blocks, passes merge each few neighbouring runs into one first.
// With `keep` (a LIMIT), a run holds only its first `keep` pairs: a pair past
// them has `keep` pairs before it in its own run alone.
//
// Not thread-safe; one statement's sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "common/secret_buffer.h"
#include "sql/select/order_by_keys.h"
#include "sql/select/spill/spill_file.h"
#include "sql/select/spill/spill_run.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"
#include "sql/value/value_compare.h"

namespace orvanta::sql::select {

// The order of normalised group keys that grouped results come out in:
// value by value through Value::cmp_mixed, ascending (ascending_key_order).
struct GroupKeyOrder {};

class SpillSorter {
 public:
  SpillSorter(std::vector<sql::OrderByItem> directions, KeyCollations collations, const CancelFlag* cancel,
              std::optional<std::size_t> keep, std::size_t budget);
  SpillSorter(GroupKeyOrder, const CancelFlag* cancel, std::size_t budget);
  ~SpillSorter();
  SpillSorter(const SpillSorter&) = delete;
  SpillSorter& operator=(const SpillSorter&) = delete;

  // Takes one pair; writes a run when the pairs held pass the budget.
  Result<void, SqlError> add(Row keys, Row row);

  // Whether a run was written (the file exists).
  bool spilled() const noexcept { return spilled_; }
  // Without a run: the pairs held, in arrival order, for the caller to take.
  std::vector<Row>& held_keys() noexcept { return keys_; }
  std::vector<Row>& held_rows() noexcept { return rows_; }

  // After the last add: for a sort that spilled, writes what is held as the
  // last run and readies the merge; for one that did not, sorts the held
  // pairs in memory (then next() moves them out; held_rows() is spent).
  Result<void, SqlError> finish();
  // The next pair in order; false after the last (with `keep`, after the
  // first `keep`).
  Result<bool, SqlError> next(Row& keys, Row& row);

  // After finish(): the rows of the pairs from the `offset`-th on, appended
  // to `out` until it holds `limit` rows (all of them without a limit).
  Result<void, SqlError> append_rows(std::uint64_t offset, std::optional<std::uint64_t> limit,
                                     std::vector<Row>& out);

  // The sort's order of two key rows: -1, 0 or 1.
  int compare(const Row& a, const Row& b) const;

  // The spill file's descriptor (-1 before the first run), for tests that
  // look at its bytes.
  int spill_fd() const noexcept { return file_ ? file_->fd() : -1; }

 private:
  using Run = std::vector<SpillBlock>;
  using Cursor = SpillRunCursor;
  struct Merge;

  // The positions of the held pairs in order (the first `keep`).
  Result<std::vector<std::size_t>, SqlError> held_order() const;
  // Sorts the held pairs and writes them as the next run.
  Result<void, SqlError> write_run();
  // The runs [first, first + count) merged into one (their blocks are read
  // and left in the file).
  Result<Run, SqlError> merge_runs(std::size_t first, std::size_t count);
  Result<void, SqlError> open_merge(std::size_t first, std::size_t count, Merge& merge);
  Result<bool, SqlError> merge_next(Merge& merge, Row& keys, Row& row);

  bool group_keys_ = false;  // GroupKeyOrder rather than the ORDER BY items
  std::vector<sql::OrderByItem> directions_;
  KeyCollations collations_;
  const CancelFlag* cancel_;
  std::optional<std::size_t> keep_;
  std::size_t budget_;
  std::size_t block_bytes_;
  std::size_t fan_in_;
  std::vector<Row> keys_;
  std::vector<Row> rows_;
  std::uint64_t held_ = 0;
  std::optional<SpillFile> file_;
  std::vector<Run> runs_;
  bool spilled_ = false;
  std::unique_ptr<Merge> merge_;
  std::size_t emitted_ = 0;  // pairs next() gave
  std::vector<std::size_t> held_order_;  // a sort that fits: the held pairs' order
};

}  // namespace orvanta::sql::select
