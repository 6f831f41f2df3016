// A build stopped by its caller's flag: set before the build, or set by
// another thread while the construction runs (in one cell; in several cells
// with cross-cell edges), it ends with the Cancelled error and no index. A
// flag that is never set leaves the index exactly as a build without one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "ann/palix_index.h"
#include "ann_test_points.h"

namespace orvanta::ann {
namespace {

// n clustered points; `columns` attribute columns split them into
// 2^columns cells of equal size.
PointStore points(std::size_t n, std::size_t dim, std::size_t columns) {
  const std::vector<float> values = testing::clustered_points(n, dim, 16, 7);
  AttributeColumns cols(columns, std::vector<std::uint32_t>(n));
  for (std::size_t j = 0; j < columns; ++j) {
    for (std::size_t i = 0; i < n; ++i) cols[j][i] = static_cast<std::uint32_t>((i >> j) & 1);
  }
  return palix_validate_vectors(WipingVector<float>(values.begin(), values.end()), dim,
                                std::move(cols))
      .value();
}

// A graph for any size; with `global`, cross-cell edges between the cells.
PalixBuildParams graph_params(bool global) {
  PalixBuildParams p;
  p.scan_only_max_points = 0;
  if (global) p.sigma_high = 0.5f;
  return p;
}

TEST(PalixBuildStop, AStopEndsTheBuildWithoutAnIndex) {
  struct Case {
    const char* name;
    std::size_t n;
    std::size_t columns;
    bool global;
    std::optional<std::chrono::milliseconds> set_after;  // none: set before the build
  };
  // The builds stopped while they run take several seconds to finish
  // here: the flag is set long before their construction could end on its
  // own, and a build that polls it ends within one insertion's or one
  // point's work, far inside the bound below (a bound on a stop that is
  // not seen, not a speed).
  const Case cases[] = {
      {"set before the build", 2000, 0, false, std::nullopt},
      {"set before a build with cross-cell edges", 2000, 2, true, std::nullopt},
      {"set while one cell is built", 60000, 0, false, std::chrono::milliseconds(50)},
      {"set while cells and their cross-cell edges are built", 60000, 2, true,
       std::chrono::milliseconds(50)},
  };
  for (const Case& c : cases) {
    PointStore store = points(c.n, 16, c.columns);
    BuildStop stop{!c.set_after};
    std::chrono::steady_clock::time_point set_at;
    std::thread setter;
    if (c.set_after) {
      setter = std::thread([&stop, &set_at, after = *c.set_after] {
        std::this_thread::sleep_for(after);
        set_at = std::chrono::steady_clock::now();
        stop.store(true);
      });
    }
    const auto built = palix_build(std::move(store), graph_params(c.global), &stop);
    const auto returned_at = std::chrono::steady_clock::now();
    if (setter.joinable()) {
      setter.join();
      EXPECT_LT(returned_at - set_at, std::chrono::seconds(3)) << c.name;
    }
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error(), PalixError::cancelled()) << c.name;
    EXPECT_EQ(built.error().display(), "cancelled: the build was stopped") << c.name;
  }
}

TEST(PalixBuildStop, AFlagNeverSetChangesNothing) {
  for (const bool global : {false, true}) {
    const BuildStop stop{false};
    const auto with = palix_build(points(3000, 8, 2), graph_params(global), &stop);
    const auto without = palix_build(points(3000, 8, 2), graph_params(global));
    ASSERT_TRUE(with.has_value()) << with.error().display();
    ASSERT_TRUE(without.has_value()) << without.error().display();
    EXPECT_EQ(with->graph.offsets, without->graph.offsets) << global;
    EXPECT_EQ(with->graph.neighbors, without->graph.neighbors) << global;
    EXPECT_EQ(with->medoids, without->medoids) << global;
    EXPECT_EQ(with->original_ids, without->original_ids) << global;
  }
}

}  // namespace
}  // namespace orvanta::ann
