/*
 * Checks cell centroids and the choice of a medoid, the point closest to its centroid under the
 * given metric, for single cells and for the whole store.
 */
#include "ann/medoids.h"

#include <gtest/gtest.h>

#include "ann/build_params.h"
#include "ann/partition.h"
#include "ann/point_store.h"
#include "ann_test_support.h"

namespace orvanta::ann {
namespace {

using U32s = std::vector<std::uint32_t>;

using testing::store_of;

TEST(Medoids, CentroidMultipliesByOneReciprocal) {
  const PointStore s = store_of({1, 2, 2, 4, 9, 9}, 2);
  EXPECT_EQ(cell_centroid(s, U32s{0, 1}), (WipingVector<float>{1.5f, 3.0f}));
  // Three points: sums times (1/3), which differs from dividing by 3 here.
  const PointStore t = store_of({0.1f, 0.2f, 0.7f}, 1);
  // The model sums in double and in id order, and narrows to float only after multiplying, since
  // an exact comparison needs the same roundings.
  const double sum = (double(0.1f) + double(0.2f)) + double(0.7f);
  EXPECT_EQ(cell_centroid(t, U32s{0, 1, 2})[0], static_cast<float>(sum * (1.0 / 3.0)));
}

TEST(Medoids, PerMetricChoicesAndTies) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::size_t dim;
    std::uint8_t metric;
    std::uint32_t expected;
  };
  // In the third case the centroid is 21 / 4 = 5.25, and the value 4, at id 2, is nearest with a
  // gap of 1.25.
  const Case cases[] = {
      {"l2 tie goes to the smaller id", {0, 1}, 1, kMetricL2, 0},
      {"coinciding points", {2, 2, 2, 2, 2, 2}, 2, kMetricL2, 0},
      {"l2 nearest the centroid", {0, 10, 4, 7}, 1, kMetricL2, 2},
      // Centroid (1, 1): dots 3 and 2 and 1; the largest wins.
      {"inner product", {1, 0, 3, 0, 0, 0}, 2, kMetricInner, 1},
      // Centroid (0.5, 0): the zero vector scores 1.0, the others 0 and 1.
      {"cosine with a zero vector", {0, 0, 1, 0, 0.5f, 0, 0, 1}, 2, kMetricCosine, 1},
  };
  for (const auto& c : cases) {
    const PointStore s = store_of(c.values, c.dim);
    U32s ids(s.len);
    for (std::uint32_t i = 0; i < s.len; ++i) ids[i] = i;
    // One cell holds every point, so the cell medoid and the global medoid must agree.
    const std::vector<PartitionCell> cells{{{}, ids}};
    EXPECT_EQ(cell_medoids(s, cells, c.metric), U32s{c.expected}) << c.name;
    EXPECT_EQ(compute_global_medoid(s, c.metric), c.expected) << c.name;
  }
}

TEST(Medoids, CellsAndScanOnlyEntryPoints) {
  // Cells [0..2] and [3..4]; a single-point cell [5].
  const PointStore s = store_of({0, 5, 6, 100, 101, 7}, 1);
  const std::vector<PartitionCell> cells{{{0}, {0, 1, 2}}, {{1}, {3, 4}}, {{2}, {5}}};
  EXPECT_EQ(cell_medoids(s, cells, kMetricL2), (U32s{1, 3, 5}));
  // Scan-only cells simply take their first id: the first cell gives 0 here, whereas its L2 medoid
  // is 1, since 5 lies nearest the mean 11 / 3.
  EXPECT_EQ(scan_only_medoids(cells), (U32s{0, 3, 5}));
  EXPECT_EQ(compute_global_medoid(store_of({42}, 1), kMetricL2), 0u);
}

}  // namespace
}  // namespace orvanta::ann
