// The construction on many threads against the same construction on one,
// where every insertion is searched, chosen and committed in turn. The cells
// are high-dimensional, where out-lists fill up at once and nearly every
// commit prunes lists that the searches running ahead have read: the prunes
// made ahead are both taken and refused, and searches go stale. The graph,
// the medoids and the answers must be the same bit for bit, and the graph
// the one pinned by its digest: the construction may get faster, never build
// another graph.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ann/distance.h"
#include "ann/local_graph.h"
#include "ann/partition.h"
#include "ann/palix_index.h"
#include "ann/search.h"
#include "ann_test_points.h"

namespace orvanta::ann {
namespace {

// Directions spread over the whole sphere, like embeddings of unrelated texts.
std::vector<float> unit_points(std::size_t n, std::size_t dim, std::uint64_t seed) {
  testing::Lcg rng(seed);
  std::vector<float> out(n * dim);
  for (float& x : out) x = rng.unit();
  normalize_rows(out, dim);
  return out;
}

// Points whose spread lies in `rank` directions of the full dimension.
std::vector<float> low_rank_points(std::size_t n, std::size_t dim, std::size_t rank,
                                   std::uint64_t seed) {
  testing::Lcg rng(seed);
  std::vector<float> mix(rank * dim);
  for (float& x : mix) x = rng.unit();
  std::vector<float> out(n * dim, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t r = 0; r < rank; ++r) {
      const float c = rng.unit();
      for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] += c * mix[r * dim + j];
    }
  }
  return out;
}

struct Built {
  std::vector<std::uint32_t> offsets, neighbors, medoids;
  std::vector<std::vector<SearchHit>> answers;

  // FNV-1a over the graph's arrays and the medoids.
  std::uint64_t digest() const {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (const auto* part : {&offsets, &neighbors, &medoids}) {
      for (const std::uint32_t v : *part) {
        for (int b = 0; b < 4; ++b) h = (h ^ ((v >> (8 * b)) & 0xFF)) * 0x100000001B3ULL;
      }
    }
    return h;
  }
};

Built build_and_ask(const std::vector<float>& points, std::size_t dim,
                    const PalixBuildParams& params, int threads) {
  Built out;
  tbb::task_arena arena(threads);
  arena.execute([&] {
    PointStore store =
        palix_validate_vectors(WipingVector<float>(points.begin(), points.end()), dim, {}).value();
    if (params.metric == kMetricInner) {
      // An inner-product index is scan-only: its cell graph alone.
      PartitionCell cell{{0}, {}};
      for (std::uint32_t i = 0; i < store.len; ++i) cell.points.push_back(i);
      const LocalGraphEdges e = build_cell_local_graph(params, store, std::span(&cell, 1))[0];
      out.offsets = e.offsets;
      out.neighbors = e.targets;
      return;
    }
    const PalixIndex ix = palix_build(std::move(store), params).value();
    out.offsets = ix.graph.offsets;
    out.neighbors = ix.graph.neighbors;
    out.medoids = ix.medoids;
    // Queries: the stored points themselves, every 37th.
    for (std::size_t q = 0; q < points.size() / dim; q += 37) {
      const std::span<const float> query(points.data() + q * dim, dim);
      out.answers.push_back(palix_search(ix, query, {}, 10, 32).value());
    }
  });
  return out;
}

TEST(ParallelConstruction, HighDimensionalCellsSameIndexAsOneThread) {
  struct Case {
    const char* name;
    std::vector<float> points;
    std::size_t dim;
    std::uint8_t metric;
    float vamana_alpha;
    std::uint64_t digest;  // of the one-thread graph
  };
  const Case cases[] = {
      {"unit, dim 384", unit_points(1500, 384, 3), 384, kMetricL2, 1.0f,
       0x1a2a114ddd98ffa5},
      {"unit, dim 384, alpha 1.2", unit_points(1500, 384, 4), 384, kMetricL2, 1.2f,
       0xe179bb3497581bfb},
      {"low rank 6, dim 384", low_rank_points(1500, 384, 6, 5), 384, kMetricL2, 1.0f,
       0x7f219f7d39dcc728},
      {"unit, dim 96, cosine", unit_points(1500, 96, 6), 96, kMetricCosine, 1.0f,
       0x9eedcf495f4a22f0},
      {"low rank 6, dim 64, inner product, alpha 1.3", low_rank_points(1500, 64, 6, 7), 64,
       kMetricInner, 1.3f, 0xf6281e112ed9af0e},
  };
  // Squared-L2 distances of real values depend on the processor's kernel:
  // the digests are the wide kernel's.
  const bool wide = wide_l2_kernel_available();
  for (const Case& c : cases) {
    PalixBuildParams params;
    params.metric = c.metric;
    params.vamana_alpha = c.vamana_alpha;
    params.scan_only_max_points = 0;
    params.m_local = 16;
    params.beam_width = 32;
    const Built one = build_and_ask(c.points, c.dim, params, 1);
    ASSERT_FALSE(one.neighbors.empty()) << c.name;
    if (wide || c.metric != kMetricL2) {
      EXPECT_EQ(one.digest(), c.digest) << c.name << ": 0x" << std::hex << one.digest();
    }
    for (const int threads : {3, 8}) {
      const Built many = build_and_ask(c.points, c.dim, params, threads);
      EXPECT_EQ(many.offsets, one.offsets) << c.name << ", " << threads << " threads";
      EXPECT_EQ(many.neighbors, one.neighbors) << c.name << ", " << threads << " threads";
      EXPECT_EQ(many.medoids, one.medoids) << c.name << ", " << threads << " threads";
      EXPECT_EQ(many.answers, one.answers) << c.name << ", " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace orvanta::ann
