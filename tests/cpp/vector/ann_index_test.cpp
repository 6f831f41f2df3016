/*
 * Takes AnnIndex from build rows to search answers and compares these with literal values, with an
 * exact scan or with distances measured on the rows themselves. Building consumes its rows, so a
 * test that needs them afterwards copies them first. Callers see their own 64-bit row ids, while
 * the inner index numbers points by position; row_ids() leads from one to the other. Errors are
 * compared by their display text, which makes the wording part of what is pinned. Random queries
 * come from generators with fixed seeds, so their inputs repeat from run to run.
 */
#include "vector/ann_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ann/filter.h"
#include "ann/search.h"
#include "vector/segment.h"
#include "vector_test_rows.h"

namespace orvanta::vector {
namespace {

using U32s = std::vector<std::uint32_t>;
using ann::FilterCondition;

using testing::row;

TEST(AnnIndexBuild, ErrorsAsTable) {
  struct Case {
    const char* name;
    std::vector<AnnBuildRow> rows;
    std::size_t arity;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"no rows", {}, 0, "ANN build requires at least one row"});
  {
    std::vector<AnnBuildRow> r;
    r.push_back(row({1, 2}, 1, {0}));
    r.push_back(row({1}, 9, {}));  // wrong dimension and arity: dimension first
    // This row breaks the arity alone, with 0 attributes where 1 is expected. The expected text
    // still names row 9, whose dimension is wrong.
    r.push_back(row({1, 2}, 4, {}));
    cases.push_back({"dimension before arity", std::move(r), 1,
                     "ANN build vector dim mismatch: expected 2, got 1 for row_id 9"});
  }
  {
    std::vector<AnnBuildRow> r;
    r.push_back(row({1, 2}, 1, {0, 1}));
    cases.push_back({"arity", std::move(r), 1,
                     "ANN build attribute arity mismatch: expected 1, got 2 for row_id 1"});
  }
  {
    std::vector<AnnBuildRow> r;
    // The two rows with id 5 are kept apart by id 3, so comparing neighbours in input order would
    // miss the duplicate.
    r.push_back(row({1, 2}, 5));
    r.push_back(row({1, 3}, 3));
    r.push_back(row({1, 4}, 5));
    cases.push_back({"duplicates", std::move(r), 0, "ANN build contains duplicate row_id 5"});
  }
  {
    std::vector<AnnBuildRow> r;
    // The bad component is the second one of row 0, so its flat index is 0 * 2 + 1 = 1. This error
    // comes from the inner index and gets a prefix that the checks above do not have.
    r.push_back(row({1, std::numeric_limits<float>::infinity()}, 5));
    cases.push_back({"palix", std::move(r), 0,
                     "PALIX rejected the index: invalid input: vector value at flat index 1 must "
                     "be finite with absolute magnitude at most 4611685880988432400 for "
                     "dimension 2, got inf"});
  }
  // The loop variable is not const because build takes the rows by move.
  for (auto& c : cases) {
    const auto r = AnnIndex::build(std::move(c.rows), c.arity, AnnMetric::L2, 2);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
}

TEST(AnnIndexBuild, UnsignedRowIdsAndZeroArity) {
  std::vector<AnnBuildRow> rows;
  // The id is 2^64 - 1. Handled as a signed number it would be -1 and sort before 0; the expected
  // order 0, 7, 2^64 - 1 and the maximum both rule that out.
  rows.push_back(row({3, 0}, std::uint64_t(-1)));
  rows.push_back(row({1, 0}, 7));
  rows.push_back(row({2, 0}, 0));
  const AnnIndex ix = AnnIndex::build(std::move(rows), 0, AnnMetric::L2, 2).value();
  EXPECT_EQ(ix.max_row_id(), std::uint64_t(-1));
  EXPECT_EQ(ix.row_ids(), (std::vector<std::uint64_t>{0, 7, std::uint64_t(-1)}));
  // With no attributes the store still holds one column, filled with zeros, one code per point.
  ASSERT_EQ(ix.index().store.attributes.size(), 1u);
  EXPECT_EQ(ix.index().store.attributes[0], (U32s{0, 0, 0}));
  // From (1, 0) the squared distances are 0 for id 7, 1 for id 0 and 4 for the largest id. The
  // third argument, ef, is 0 and thus below k, yet all three hits come back.
  const auto hits = ix.search(std::vector<float>{1, 0}, 3, 0, {}).value();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].row_id, 7u);
  EXPECT_EQ(hits[1].row_id, 0u);
  EXPECT_EQ(hits[2].row_id, std::uint64_t(-1));
  EXPECT_EQ(hits[2].distance, 2.0f);  // squared distance 4 reported as 2
}

TEST(AnnIndexSearch, ErrorsAndEmptyAnswers) {
  std::vector<AnnBuildRow> rows;
  rows.push_back(row({0, 0}, 1, {0, 1}));
  rows.push_back(row({3, 4}, 2, {1, 1}));
  const AnnIndex ix = AnnIndex::build(std::move(rows), 2, AnnMetric::L2, 2).value();
  // The first condition is valid and the second names attribute 3 of 2, so a check that stopped at
  // the first condition would let this through.
  const std::vector<FilterCondition> bad_position{{1, {1}}, {3, {0}}};
  // No row has code 7 in attribute 0. A filter that matches nothing gives an empty answer, not an
  // error.
  const std::vector<FilterCondition> no_cell{{0, {7}}};
  // Only row 2 has code 1 in attribute 0, so asking for 5 neighbours gives 1.
  const std::vector<FilterCondition> cell1{{0, {1}}};
  struct Case {
    const char* name;
    std::vector<float> query;
    std::size_t k;
    std::vector<FilterCondition> conditions;
    const char* error;  // nullptr: success
    std::size_t hits;
  };
  const Case cases[] = {
      {"dimension", {1, 2, 3}, 1, {}, "invalid input: query dimension 3 does not match index dimension 2", 0},
      {"finite values", {1, NAN}, 1, {}, "invalid input: query value at flat index 1 must be finite", 0},
      {"attribute position", {1, 2}, 1, bad_position,
       "invalid input: attribute index 3 is out of range for 2 attributes", 0},
      {"k zero", {1, 2}, 0, {}, nullptr, 0},
      {"no covering cell", {1, 2}, 5, no_cell, nullptr, 0},
      {"one cell", {1, 2}, 5, cell1, nullptr, 1},
      {"k and ef at the top of the range", {1, 2}, SIZE_MAX, {}, nullptr, 2},
  };
  for (const auto& c : cases) {
    // ef is SIZE_MAX in each case, and k too in the last one, so sizes derived from them must be
    // capped to the 2 points instead of overflowing.
    const auto r = ix.search(c.query, c.k, SIZE_MAX, c.conditions);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value()) << c.name;
      // rfind with position 0 is a prefix test: the message may go on after the expected text.
      EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << c.name << ": " << r.error().display();
    } else {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(r->size(), c.hits) << c.name;
    }
  }
}

TEST(AnnIndexSearch, ReportedDistancesPerMetric) {
  struct Case {
    AnnMetric metric;
    std::vector<float> query;
    float distance;         // search's, to the stored point (2, 0)
    float metric_distance;  // search_metric's: squared for l2
  };
  // For l2, (0, 0) to (2, 0) is 4 squared and 2 after the root. For the inner product the distance
  // is the negated dot product, -(3 * 2 + 1 * 0) = -6, so that smaller still means nearer. For
  // cosine it is one minus the cosine: 1 at a right angle, 0 for parallel vectors of different
  // length.
  const Case cases[] = {
      {AnnMetric::L2, {0, 0}, 2.0f, 4.0f},
      {AnnMetric::Inner, {3, 1}, -6.0f, -6.0f},
      {AnnMetric::Cosine, {0, 5}, 1.0f, 1.0f},
      {AnnMetric::Cosine, {7, 0}, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    std::vector<AnnBuildRow> rows;
    rows.push_back(row({2, 0}, 11));
    const AnnIndex ix = AnnIndex::build(std::move(rows), 0, c.metric, 2).value();
    const auto hits = ix.search(c.query, 1, 1, {}).value();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].row_id, 11u);
    EXPECT_EQ(hits[0].distance, c.distance) << int(c.metric);
    const auto raw = ix.search_metric(c.query, 1, 1, {}).value();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].row_id, 11u);
    EXPECT_EQ(raw[0].distance, c.metric_distance) << int(c.metric);
  }
}

// A row measured outside the index gets, bit for bit, the distance the
// index reports for the point built from it, under every metric; a zero
// vector has no cosine distance.
TEST(AnnPointDistance, MatchesTheIndexBitForBit) {
  constexpr std::size_t kDim = 24;
  for (const AnnMetric metric : {AnnMetric::L2, AnnMetric::Inner, AnnMetric::Cosine}) {
    std::vector<AnnBuildRow> rows = testing::make_rows(300, kDim, 0, 1, 7);
    // Vectors and ids are copied before build takes the rows, both in input order, so a position
    // found in ids is valid in kept.
    std::vector<std::vector<float>> kept;
    for (const AnnBuildRow& r : rows) kept.emplace_back(r.vector.begin(), r.vector.end());
    std::vector<std::uint64_t> ids;
    for (const AnnBuildRow& r : rows) ids.push_back(r.row_id);
    const AnnIndex ix = AnnIndex::build(std::move(rows), 0, metric, kDim).value();
    ann::testing::Lcg rng(11);
    for (int t = 0; t < 5; ++t) {
      const auto q = testing::query_of(kDim, rng);
      AnnPointDistance measure(metric, q);
      // k equals the number of rows and there is no filter, so each row comes back and is
      // compared.
      const auto hits = ix.search(q, kept.size(), 4 * kept.size(), {}).value();
      ASSERT_EQ(hits.size(), kept.size());
      std::size_t checked = 0;
      for (const AnnHit& hit : hits) {
        const auto at = std::find(ids.begin(), ids.end(), hit.row_id) - ids.begin();
        const std::optional<float> measured = measure(kept[static_cast<std::size_t>(at)]);
        ASSERT_TRUE(measured);
        // Comparing the bits is stricter than comparing floats, where 0.0 equals -0.0.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*measured), std::bit_cast<std::uint32_t>(hit.distance))
            << int(metric) << " row " << hit.row_id;
        ++checked;
      }
      EXPECT_EQ(checked, kept.size());
    }
  }
  const std::vector<float> q{1, 2, 3};
  AnnPointDistance cosine(AnnMetric::Cosine, q);
  // The zero vector is tried first as the row and then, below, as the query; both give an empty
  // optional, since the norm to divide by would be 0.
  EXPECT_FALSE(cosine(std::vector<float>{0, 0, 0}));
  const std::vector<float> zeros{0, 0, 0};
  AnnPointDistance zero_query(AnnMetric::Cosine, zeros);
  EXPECT_FALSE(zero_query(q));
}

TEST(AnnIndexSearch, GraphIndexBandsAndFallback) {
  const AnnIndex& ix = testing::shared_graph_index(AnnMetric::L2);
  // Without edges the search could not use the graph, and the comparison with the exact scan would
  // prove little.
  ASSERT_GT(ix.index().graph.neighbors.size(), 0u);
  const std::size_t cells = ix.index().partition.cells.size();
  ASSERT_EQ(cells, 5u);
  // The exact search takes a list of cells, so all of them are named to cover the same points as
  // the unfiltered search.
  std::vector<std::size_t> all(cells);
  for (std::size_t c = 0; c < cells; ++c) all[c] = c;
  ann::testing::Lcg rng(3);
  std::size_t agree = 0;
  for (int t = 0; t < 40; ++t) {
    const auto q = testing::query_of(testing::kGraphDim, rng);
    const auto hits = ix.search(q, 10, 40, {}).value();
    ASSERT_EQ(hits.size(), 10u);
    const auto exact = ann::palix_search_exact(ix.index(), q, all, 10);
    // Agreement is counted rank by rank, so one missed neighbour also shifts the later ranks. Of
    // 40 * 10 = 400 places, 390 must match. exact holds internal positions, hence the step through
    // row_ids().
    for (std::size_t i = 0; i < 10; ++i) agree += hits[i].row_id == ix.row_ids()[exact[i].id];
    // The one-point cell: exact band, one answer.
    const std::vector<FilterCondition> rare{{0, {4}}};
    const auto one = ix.search(q, 10, 40, rare).value();
    ASSERT_EQ(one.size(), 1u);
  }
  EXPECT_GE(agree, 390u);
}

TEST(AnnIndexHelpers, AttributeCodesAndRowPositions) {
  using Cols = ann::AttributeColumns;
  struct Case {
    const char* name;
    Cols columns;
    std::size_t expected_columns;
    std::vector<std::uint64_t> counts;
    bool ok;
  };
  // A code must be below the count of its column: with counts {3, 2}, code 2 in the first column
  // passes and 3 does not. Empty counts stand for an index without attributes, which must have
  // exactly one column of zeros.
  const Case cases[] = {
      {"codes below their counts", {{0, 2}, {1, 0}}, 2, {3, 2}, true},
      {"a code at its count", {{0, 3}, {1, 0}}, 2, {3, 2}, false},
      {"column count differs", {{0, 1}}, 2, {3, 2}, false},
      {"no counts: one zero column", {{0, 0, 0}}, 1, {}, true},
      {"no counts: a nonzero code", {{0, 1}}, 1, {}, false},
      {"no counts: two columns", {{0}, {0}}, 2, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_attribute_codes(c.columns, c.expected_columns, c.counts, nullptr), c.ok)
        << c.name;
  }
  auto token = std::make_shared<CancelToken>();
  token->trip();
  // The columns are valid, so the empty result comes from the tripped token: a cancelled check
  // gives no verdict, neither true nor false.
  EXPECT_EQ(check_attribute_codes(cases[0].columns, 2, cases[0].counts, token), std::nullopt);
  // Id 9 stands at positions 0 and 2, and the later position wins.
  const auto map = row_position_map(std::vector<std::uint64_t>{9, 4, 9});
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(9), 2u);
  EXPECT_EQ(map.at(4), 1u);
}

}  // namespace
}  // namespace orvanta::vector
