// RowRecycler: rows handed back come out empty with their room, the longer
// of two lists is the one kept, and lists beyond the cell cap are freed.
#include <gtest/gtest.h>

#include <vector>

#include "sql/plan/row_recycler.h"

namespace orvanta::sql::plan {
namespace {

std::vector<Row> recycler_rows(std::size_t count, std::size_t width) {
  std::vector<Row> rows(count);
  for (Row& row : rows) row.assign(width, Value::text(std::string(40, 'v')));
  return rows;
}

TEST(RowRecycler, KeepsTheLongerListEmptiedAndFreesOversizedOnes) {
  RowRecycler recycler;
  EXPECT_TRUE(recycler.take().empty());

  recycler.give(recycler_rows(3, 2));
  recycler.give(recycler_rows(2, 5));  // shorter: not kept
  std::vector<Row> taken = recycler.take();
  ASSERT_EQ(taken.size(), 3u);
  for (const Row& row : taken) {
    EXPECT_TRUE(row.empty());
    EXPECT_GE(row.capacity(), 2u);
  }
  EXPECT_TRUE(recycler.take().empty());  // taken once

  for (const std::size_t width : {std::size_t{0}, std::size_t{63}}) {
    recycler.give(recycler_rows(RowRecycler::kMaxKeptCells / (width + 1) + 1, width));
    EXPECT_TRUE(recycler.take().empty()) << width;
  }
}

}  // namespace
}  // namespace orvanta::sql::plan
