/*
 * Feeds condition lists to Filter::make and checks the normal form: ascending positions, sorted
 * unique values, and repeated positions merged by intersection.
 */
#include "ann/filter.h"

#include <gtest/gtest.h>

namespace orvanta::ann {
namespace {

using Conditions = std::vector<FilterCondition>;

TEST(Filter, NormalFormSortsDeduplicatesAndIntersectsRepeatedPositions) {
  struct Case {
    const char* name;
    Conditions input;
    Conditions expected;
  };
  const Case cases[] = {
      {"sorted values and positions", {{2, {5, 1, 5}}, {0, {3}}}, {{0, {3}}, {2, {1, 5}}}},
      {"repeats narrow", {{1, {1, 2, 3}}, {1, {2, 3, 4}}}, {{1, {2, 3}}}},
      {"disjoint repeats empty", {{1, {1}}, {1, {2}}}, {{1, {}}}},
      {"empty list stays", {{4, {}}, {0, {9, 9}}}, {{0, {9}}, {4, {}}}},
      {"three on one position", {{3, {1, 2, 3}}, {0, {0}}, {3, {3, 2}}, {3, {2, 7}}},
       {{0, {0}}, {3, {2}}}},
      {"no conditions", {}, {}},
      {"positions unchecked", {{1000000, {1}}}, {{1000000, {1}}}},
  };
  for (const auto& c : cases) {
    const Filter f = Filter::make(c.input);
    EXPECT_EQ(f.conditions(), c.expected) << c.name;
    // Strength counts the conditions left after merging, including one whose value list is empty:
    // the disjoint repeats still give 1.
    EXPECT_EQ(f.strength(), c.expected.size()) << c.name;
  }
}

}  // namespace
}  // namespace orvanta::ann
