// RowRecycler: the rows of dropped results, kept for the next result that a
// session builds.
//
// Layer: sql/plan. A result of many rows allocates every row on its own. When
// results come and go statement after statement, the allocator consolidates
// the freed rows into the top of the heap, gives them back to the system and
// faults them in again for the next result, page by page. A result's owner
// that hands its rows back here lets the next result assign its cells into
// them in place instead. Safe from any thread: results are often dropped
// elsewhere than where the session runs.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "sql/value/value.h"

namespace orvanta::sql::plan {

class RowRecycler {
 public:
  // Rows holding more than this, counting each row's room for cells and the
  // row itself, are freed, not kept (about 3 MiB).
  static constexpr std::size_t kMaxKeptCells = std::size_t{1} << 16;

  // The kept rows (each empty, with room for cells), or none.
  std::vector<Row> take();
  // Empties the rows and keeps them, unless they hold too many cells or at
  // least as many rows are kept already.
  void give(std::vector<Row> rows) noexcept;

 private:
  std::mutex lock_;
  std::vector<Row> kept_;
};

}  // namespace orvanta::sql::plan
