/*
 * Swaps whole vectors of emptied rows in and out under a mutex, so the lock is held only briefly.
 */
#include "sql/plan/row_recycler.h"

#include <utility>

namespace orvanta::sql::plan {

std::vector<Row> RowRecycler::take() {
  std::vector<Row> out;
  const std::lock_guard lock(lock_);
  out.swap(kept_);
  return out;
}

void RowRecycler::give(std::vector<Row> rows) noexcept {
  std::size_t cells = 0;
  for (Row& row : rows) {
    cells += row.capacity() + 1;
    if (cells > kMaxKeptCells) return;
    row.clear();
  }
  const std::lock_guard lock(lock_);
  // The smaller set swapped out lands in `rows`, freed only after `lock` is released.
  if (kept_.size() < rows.size()) kept_.swap(rows);
}

}  // namespace orvanta::sql::plan
