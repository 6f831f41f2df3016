/*
 * Checks how points are grouped into cells by their full attribute tuple, how filter conditions
 * are turned into cell numbers, and how a partition given as ready-made cells is validated.
 * Partition::build sorts the cells by tuple and fills cell_index, from which a value at a position
 * leads to its cells. palix_validate_partition must produce the same lookup data from cells and a
 * split order alone.
 */
#include "ann/partition.h"

#include <gtest/gtest.h>

#include <string>

#include "ann/filter.h"

namespace orvanta::ann {
namespace {

using Cells = std::vector<PartitionCell>;
using Ids = std::vector<std::size_t>;

Ids covering(const Partition& p, std::vector<FilterCondition> conditions) {
  const Filter f = Filter::make(std::move(conditions));
  return p.covering_cells(f.conditions());
}

TEST(Partition, CellsAreOrderedByTupleNotFirstOccurrence) {
  // The outer list runs over attribute positions and the inner one over points. Points 0 and 2
  // share value 2, but value 1 sorts first, so they land in cell 1.
  const Partition p = Partition::build({{2, 1, 2}}, 3);
  EXPECT_EQ(p.cells, (Cells{{{1}, {1}}, {{2}, {0, 2}}}));
  EXPECT_EQ(p.attribute_count, 1u);
  EXPECT_EQ(p.cell_index[0].at(2), Ids{1});

  const Partition q = Partition::build({{1, 0, 1}, {5, 7, 5}}, 3);
  EXPECT_EQ(q.cells, (Cells{{{0, 7}, {1}}, {{1, 5}, {0, 2}}}));
}

TEST(Partition, SplitOrderByDistinctCountStable) {
  // 3, 5 and 3 distinct values at positions 0, 1, 2.
  const AttributeColumns columns{{1, 2, 3, 1, 1}, {1, 2, 3, 4, 5}, {7, 8, 9, 9, 9}};
  // Positions go from most to fewest distinct values. Position 1 has five and leads; 0 and 2 tie
  // at three and keep their order.
  EXPECT_EQ(partition_split_order(columns), (Ids{1, 0, 2}));
  EXPECT_EQ(Partition::build(columns, 5).split_order, (Ids{1, 0, 2}));
}

TEST(Partition, DegenerateShapes) {
  const Partition no_attrs = Partition::build({}, 4);
  // Without attributes all points share the empty tuple and therefore one cell.
  EXPECT_EQ(no_attrs.cells, (Cells{{{}, {0, 1, 2, 3}}}));
  EXPECT_TRUE(no_attrs.split_order.empty());
  EXPECT_TRUE(no_attrs.cell_index.empty());
  EXPECT_EQ(covering(no_attrs, {}), Ids{0});

  const Partition empty = Partition::build({{}}, 0);
  // Zero points give zero cells, unlike the attribute-free case above, so even an empty condition
  // list covers nothing.
  EXPECT_TRUE(empty.cells.empty());
  EXPECT_TRUE(covering(empty, {}).empty());
  EXPECT_TRUE(covering(empty, {{0, {1}}}).empty());

  const Partition one = Partition::build({{4, 4, 4}}, 3);
  EXPECT_EQ(covering(one, {{0, {4}}}), Ids{0});
  EXPECT_TRUE(covering(one, {{0, {5}}}).empty());
}

TEST(Partition, CoveringCellsTable) {
  // Cells by tuple: 0 (0,0) 1 (0,1) 2 (1,0) 3 (1,2) 4 (2,1)
  const Partition p = Partition::build({{1, 0, 2, 0, 1}, {0, 0, 1, 1, 2}}, 5);
  // The five points have five different tuples, and a cell's number is the rank of its tuple.
  // Point 0 with (1,0) is in cell 2, point 1 with (0,0) in cell 0.
  ASSERT_EQ(p.cells.size(), 5u);
  struct Case {
    const char* name;
    std::vector<FilterCondition> conditions;
    Ids expected;
  };
  // Values within a condition are alternatives, while separate conditions must all hold. For "and
  // across positions", {0, 1} at position 0 gives cells 0 to 3, value 0 at position 1 gives 0 and
  // 2, and 0 and 2 remain. No conditions match everything, but a condition with an empty value
  // list matches nothing.
  const Case cases[] = {
      {"all", {}, {0, 1, 2, 3, 4}},
      {"one value", {{0, {1}}}, {2, 3}},
      {"duplicates do not repeat cells", {{0, {1, 1, 0}}}, {0, 1, 2, 3}},
      {"and across positions", {{0, {0, 1}}, {1, {0}}}, {0, 2}},
      {"unknown value", {{1, {99}}}, {}},
      {"empty list", {{1, {}}}, {}},
      {"same position disjoint", {{0, {0}}, {0, {1}}}, {}},
      {"same position overlap", {{0, {0, 1}}, {0, {1, 2}}}, {2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(covering(p, c.conditions), c.expected) << c.name;
  // Unnormalised conditions on one position intersect too.
  const std::vector<FilterCondition> raw{{0, {0, 1}}, {0, {1, 2}}};
  // This call bypasses Filter::make. The first condition gives cells 0 to 3, the second 2 to 4,
  // and the overlap is 2 and 3.
  EXPECT_EQ(p.covering_cells(raw), (Ids{2, 3}));
}

std::string validate_partition(Cells cells, Ids split, std::size_t k, std::size_t n) {
  const auto r = palix_validate_partition(std::move(cells), std::move(split), k, n);
  return r ? "ok" : r.error().debug();
}

TEST(Partition, DecodeValidationInCheckOrder) {
  struct Case {
    const char* name;
    Cells cells;
    Ids split;
    std::size_t k, n;
    const char* expected;
  };
  // Cells are checked one after another, each in full. In the last row cell 1 repeats the tuple of
  // cell 0, but cell 0 is already refused for being empty. In "gap" the first cell ends at 3, so
  // the next must start at 4. Coverage is compared with n at the end: "short" has 7 points in
  // order where 8 are declared.
  const Case cases[] = {
      {"valid", {{{1}, {0, 1, 2, 3}}, {{2}, {4, 5, 6}}}, {0}, 1, 7, "ok"},
      {"no cells no points", {}, {}, 0, 0, "ok"},
      {"split length", {}, {0, 1}, 1, 0,
       "InvalidFormat(\"partition split-order length 2 must equal attribute count 1\")"},
      {"split out of range", {}, {0, 2}, 2, 0,
       "InvalidFormat(\"partition split order must be a permutation of 0..k\")"},
      {"split repeat", {}, {1, 1}, 2, 0,
       "InvalidFormat(\"partition split order must be a permutation of 0..k\")"},
      {"cells without points", {{{}, {0}}}, {}, 0, 0,
       "InvalidFormat(\"an empty point set cannot contain partition cells\")"},
      {"tuple length", {{{1}, {0}}, {{1, 2}, {1}}}, {0}, 1, 2,
       "InvalidFormat(\"partition cell 1 has 2 values; expected 1\")"},
      {"duplicate tuple", {{{1}, {0}}, {{1}, {1}}}, {0}, 1, 2,
       "InvalidFormat(\"partition cell 1 duplicates a full attribute tuple\")"},
      {"empty cell", {{{1}, {}}}, {0}, 1, 2, "InvalidFormat(\"partition cell 0 is empty\")"},
      {"too many points", {{{1}, {0, 1, 2}}}, {0}, 1, 2,
       "InvalidFormat(\"partition cells contain more than the declared 2 points\")"},
      {"gap", {{{1}, {0, 1, 2, 3}}, {{2}, {5, 6}}}, {0}, 1, 8,
       "InvalidFormat(\"partition cells must cover contiguous point IDs; expected 4, got 5\")"},
      {"short", {{{1}, {0, 1, 2, 3}}, {{2}, {4, 5, 6}}}, {0}, 1, 8,
       "InvalidFormat(\"partition cells cover 7 points; expected 8\")"},
      {"tuple before emptiness", {{{1}, {}}, {{1}, {}}}, {0}, 1, 2,
       "InvalidFormat(\"partition cell 0 is empty\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_partition(c.cells, c.split, c.k, c.n), c.expected) << c.name;

  const Partition p =
      palix_validate_partition({{{1, 9}, {0, 1}}, {{2, 9}, {2}}}, {1, 0}, 2, 3).value();
  // Nothing but cells and split order went in, so the index must have been rebuilt. Value 9 at
  // position 1 occurs in both tuples and lists both cells.
  EXPECT_EQ(p.cell_index[1].at(9), (Ids{0, 1}));
  EXPECT_EQ(p.cell_index[0].at(2), Ids{1});
  EXPECT_EQ(p.attribute_count, 2u);
}

}  // namespace
}  // namespace orvanta::ann
