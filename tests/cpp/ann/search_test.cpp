#include "ann/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ann/distance.h"
#include "ann/filter.h"
#include "ann/palix_index.h"
#include "ann/walk_proof.h"
#include "ann_test_points.h"

namespace orvanta::ann {
namespace {

using U32s = std::vector<std::uint32_t>;
using CellIds = std::vector<std::size_t>;

PalixIndex build(std::vector<float> values, std::size_t dim, AttributeColumns cols,
                 PalixBuildParams p) {
  PointStore s;
  s.len = values.size() / dim;
  s.vectors.assign(values.begin(), values.end());
  s.dim = dim;
  s.attributes = std::move(cols);
  auto r = palix_build(std::move(s), p);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return std::move(*r);
}

U32s ids_of(const std::vector<SearchHit>& hits) {
  U32s out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// A scan of many points scores them in blocks on the pool; its hits must be
// those of every point's exact_distance ordered by (distance, id), with
// repeated points tying, through both of its selection roads (small k and
// large k), for every metric.
TEST(ExactScan, ManyPointsGiveEachPointsDistance) {
  const std::size_t n = 12000, dim = 5;
  std::vector<float> pts = testing::clustered_points(n, dim, 9, 3);
  for (std::size_t i = 11; i < n; i += 11)
    std::copy_n(pts.begin() + static_cast<std::ptrdiff_t>((i - 1) * dim), dim,
                pts.begin() + static_cast<std::ptrdiff_t>(i * dim));
  for (const std::uint8_t metric : {kMetricL2, kMetricCosine, kMetricInner}) {
    PalixBuildParams p;
    p.metric = metric;
    const PalixIndex ix = build(pts, dim, {U32s(n, 0)}, p);
    const std::vector<float> q(pts.begin() + 7 * dim, pts.begin() + 8 * dim);
    std::vector<SearchHit> all;
    std::vector<float> unit = q;
    if (metric == kMetricCosine) normalize_rows(unit, dim);
    const QueryView view = make_query_view(unit);
    for (std::uint32_t i = 0; i < n; ++i) all.push_back({i, exact_distance(ix, view, i)});
    std::sort(all.begin(), all.end(), [](const SearchHit& a, const SearchHit& b) {
      const auto ka = distance_key(a.distance), kb = distance_key(b.distance);
      return ka != kb ? ka < kb : a.id < b.id;
    });
    for (const std::size_t k : {1, 100, 5000, 7000, 12000}) {
      const std::vector<SearchHit> hits = palix_search_exact(ix, unit, CellIds{0}, k);
      ASSERT_EQ(hits, std::vector<SearchHit>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k)))
          << "metric " << int(metric) << " k " << k;
    }
  }
}

TEST(ExactScan, OrderTiesAndMetrics) {
  struct Case {
    const char* name;
    std::uint8_t metric;
    std::vector<float> points;  // dimension 2
    std::vector<float> query;
    std::size_t k;
    U32s expected;
    std::vector<float> distances;
  };
  const Case cases[] = {
      {"k zero", kMetricL2, {0, 0, 1, 1}, {0, 0}, 0, {}, {}},
      {"ties by id, k above count", kMetricL2, {1, 0, 0, 1, -1, 0, 0, 0}, {0, 0}, 9,
       {3, 0, 1, 2}, {0, 1, 1, 1}},
      {"inner: larger dot first", kMetricInner, {1, 0, 3, 0, 2, 0}, {1, 0}, 2, {1, 2}, {-3, -2}},
      {"cosine with a zero stored vector", kMetricCosine, {0, 0, 1, 0, 0, 1}, {1, 0}, 3,
       {1, 0, 2}, {0, 1, 1}},
      {"cosine with a zero query", kMetricCosine, {1, 0, 0, 1}, {0, 0}, 1, {0}, {1}},
      // A zero query's dot sums start at -0.0: a row with a component of
      // +0.0 products gives +0.0 (distance -0.0), an all-negative row -0.0
      // (distance +0.0). Once full, the heap refuses -0.0 against +0.0
      // (not smaller as floats), though its key sorts first.
      {"inner: zero query, -0.0 after a full list", kMetricInner,
       {-1, -1, -2, -1, 1, 0, 0, 1}, {0, 0}, 2, {0, 1}, {0, 0}},
  };
  for (const auto& c : cases) {
    PalixBuildParams p;
    p.metric = c.metric;
    const PalixIndex ix = build(c.points, 2, {U32s(c.points.size() / 2, 0)}, p);
    const auto hits = palix_search_exact(ix, c.query, CellIds{0}, c.k);
    EXPECT_EQ(ids_of(hits), c.expected) << c.name;
    for (std::size_t i = 0; i < hits.size() && i < c.distances.size(); ++i) {
      EXPECT_EQ(hits[i].distance, c.distances[i]) << c.name << " " << i;
    }
  }
}

TEST(CompressedScan, FallsBackOrNarrowsByCodes) {
  const auto pts = testing::clustered_points(400, 16, 8, 5);
  PalixBuildParams p;
  p.scan_only_max_points = 0;
  p.m_local = 8;
  const PalixIndex plain = build(pts, 16, {U32s(400, 0)}, p);
  const std::vector<float> q(pts.begin() + 16, pts.begin() + 32);
  const auto fallback = palix_search_compressed(plain, q, CellIds{0}, 400, 5, 10).value();
  EXPECT_EQ(fallback.second, SearchPath::ExactFallback);
  EXPECT_EQ(fallback.first, palix_search_exact(plain, q, CellIds{0}, 5));

  p.binary_prefilter_factor = 4;
  const PalixIndex coded = build(pts, 16, {U32s(400, 0)}, p);
  ASSERT_EQ(coded.binary.words.size(), 400u);
  // beam x f = 400 covers every match: exact.
  EXPECT_EQ(palix_search_compressed(coded, q, CellIds{0}, 400, 5, 100)->second,
            SearchPath::ExactFallback);
  const auto narrowed = palix_search_compressed(coded, q, CellIds{0}, 400, 5, 20).value();
  EXPECT_EQ(narrowed.second, SearchPath::Compressed);
  ASSERT_EQ(narrowed.first.size(), 5u);
  EXPECT_EQ(narrowed.first[0].id, 1u);
  EXPECT_EQ(narrowed.first[0].distance, 0.0f);  // the query is a stored point
  // The dimension check comes only with an active prefilter.
  const std::vector<float> short_q(8, 0.0f);
  EXPECT_EQ(palix_search_compressed(coded, short_q, CellIds{0}, 400, 5, 20).error().message,
            "query length 8 must equal binary-code dimension 16");
  EXPECT_EQ(palix_search_compressed(coded, q, CellIds{0}, 400, 5, 20)->first.size(), 5u);
}

TEST(GraphSearch, PerCellFindsNeighboursAndStaysInsideCells) {
  const std::size_t n = 3000, dim = 8;
  const auto pts = testing::clustered_points(n, dim, 12, 9);
  U32s colour(n);
  for (std::size_t i = 0; i < n; ++i) colour[i] = static_cast<std::uint32_t>(i % 3);
  PalixBuildParams p;
  p.scan_only_max_points = 0;
  p.m_local = 12;
  p.beam_width = 32;
  const PalixIndex ix = build(pts, dim, {colour}, p);
  ASSERT_EQ(ix.partition.cells.size(), 3u);
  std::size_t found = 0, wanted = 0;
  testing::Lcg rng(4);
  for (int t = 0; t < 50; ++t) {
    std::vector<float> q(dim);
    for (auto& x : q) x = 4.0f * rng.unit();
    const CellIds cells = t % 2 == 0 ? CellIds{0, 1, 2} : CellIds{1};
    const auto [hits, path] = palix_search_graph(ix, q, cells, 10, 32);
    EXPECT_EQ(path, SearchPath::PerCellGraph);
    const auto truth = palix_search_exact(ix, q, cells, 10);
    ASSERT_EQ(hits.size(), 10u);
    EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
      return distance_key(a.distance) < distance_key(b.distance);
    }));
    for (const auto& h : hits) {
      EXPECT_TRUE(std::find(cells.begin(), cells.end(), ix.point_cell[h.id]) != cells.end());
      EXPECT_EQ(h.distance, palix_l2_squared(q, ix.store.vector(h.id)));
    }
    for (const auto& h : truth) {
      wanted++;
      found += std::find(hits.begin(), hits.end(), h) != hits.end();
    }
  }
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.95);
  // A list of 1 still searches; beam x expansion saturates instead of wrapping.
  const std::vector<float> q(pts.begin(), pts.begin() + dim);
  const auto huge = palix_search_graph(ix, q, CellIds{0, 1, 2}, 3, SIZE_MAX);
  EXPECT_EQ(huge.first, palix_search_exact(ix, q, CellIds{0, 1, 2}, 3));
}

// A list that covers each cell whole is answered by one pass over the cells'
// points, a shorter one by the walk over four-way heaps (its cell's keys
// scored first when the cell is at most four lists long, else one by one);
// both must keep exactly the binary-heap walk's hits, also with keys tied
// across the beam's edge (duplicated points), for both metrics of the walk.
TEST(GraphSearch, WholeCellPassKeepsTheWalksHits) {
  const std::size_t n = 3000, dim = 8;
  std::vector<float> pts = testing::clustered_points(n, dim, 12, 5);
  // Every seventh point repeats the one before it (equal keys everywhere),
  // and the first 1800 are one point: 600 of each cell tie for every place.
  for (std::size_t i = 7; i < n; i += 7)
    std::copy_n(pts.begin() + static_cast<std::ptrdiff_t>((i - 1) * dim), dim,
                pts.begin() + static_cast<std::ptrdiff_t>(i * dim));
  for (std::size_t i = 1; i < 1800; ++i)
    std::copy_n(pts.begin(), dim, pts.begin() + static_cast<std::ptrdiff_t>(i * dim));
  U32s colour(n);
  for (std::size_t i = 0; i < n; ++i) colour[i] = static_cast<std::uint32_t>(i % 3);
  for (const std::uint8_t metric : {kMetricL2, kMetricCosine}) {
    PalixBuildParams p;
    p.scan_only_max_points = 0;
    p.m_local = 12;
    p.beam_width = 32;
    p.metric = metric;
    const PalixIndex ix = build(pts, dim, {colour}, p);
    ASSERT_EQ(ix.partition.cells.size(), 3u);
    testing::Lcg rng(8);
    for (int t = 0; t < 24; ++t) {
      std::vector<float> q(dim);
      for (auto& x : q) x = 4.0f * rng.unit() - 2.0f;
      if (t % 4 == 0) std::copy_n(pts.begin() + 7 * dim * t, dim, q.begin());  // on a duplicate
      if (t % 4 == 1) std::copy_n(pts.begin(), dim, q.begin());  // on the block
      for (const CellIds& cells : {CellIds{0, 1, 2}, CellIds{2}, CellIds{0, 2}}) {
        // Beams below a cell's size (a list of three beams still covers
        // it; one of 200 does not), at it, between the cells' total and
        // above it.
        for (const std::size_t beam : {50, 200, 400, 1000, 1500, 4000}) {
          for (const std::size_t k : {1, 10, 700}) {
            SCOPED_TRACE(::testing::Message() << "metric " << int(metric) << " query " << t
                                              << " cells " << cells.size() << " beam " << beam
                                              << " k " << k);
            EXPECT_EQ(palix_search_graph(ix, q, cells, k, beam).first,
                      palix_search_per_cell_walk(ix, q, cells, k, beam).first);
          }
        }
      }
    }
  }
}

// A window as recall asks for (k up to the beam, a list of three beams that
// covers a good part of one cell but not all of it): the search's hits, the
// whole hand-on when k is the beam, must be the binary-heap walk's. Dense
// graphs let the proof from the cell's keys answer most of these walks (else
// this would compare the walk with itself); sparse ones leave it many
// points it cannot prove reached, where a loose proof shows, and the walk
// then runs, stopping once it has scored all of T (an early stop shows).
TEST(GraphSearch, ProvedWindowKeepsTheWalksHits) {
  const std::size_t n = 4000, dim = 16;
  const auto pts = testing::clustered_points(n, dim, 20, 31);
  std::size_t proved = 0, tried = 0;
  detail::ProofBuffers buffers;
  for (const std::size_t degree : {5, 16}) {
    for (const std::uint8_t metric : {kMetricL2, kMetricCosine}) {
      PalixBuildParams p;
      p.scan_only_max_points = 0;
      p.m_local = degree;
      p.metric = metric;
      const PalixIndex ix = build(pts, dim, {}, p);
      ASSERT_EQ(ix.partition.cells.size(), 1u);
      const CellIds cells{0};
      testing::Lcg rng(12);
      for (int t = 0; t < 16; ++t) {
        std::vector<float> q(dim);
        for (auto& x : q) x = 4.0f * rng.unit();
        if (metric == kMetricCosine) normalize_rows(q, dim);
        const QueryView view = make_query_view(q);
        std::vector<std::uint32_t> keys(n);
        for (std::uint32_t i = 0; i < n; ++i) keys[i] = compressed_key(ix, view, i);
        for (const std::size_t beam : {400, 700, 1000}) {
          std::vector<detail::PackedKeyId> pairs;
          std::optional<std::uint32_t> edge;
          ++tried;
          proved += detail::proven_cell_nearest(ix.graph, 0, keys, ix.medoids[0], beam,
                                                3 * beam, buffers, pairs, edge);
          for (const std::size_t k : {std::size_t{10}, beam}) {
            SCOPED_TRACE(::testing::Message() << "degree " << degree << " metric " << int(metric)
                                              << " query " << t << " beam " << beam << " k "
                                              << k);
            EXPECT_EQ(palix_search_graph(ix, q, cells, k, beam).first,
                      palix_search_per_cell_walk(ix, q, cells, k, beam).first);
          }
        }
      }
    }
  }
  EXPECT_GT(2 * proved, tried) << proved << " of " << tried;
}

TEST(TopLevelSearch, BandsAndExactFallback) {
  const std::size_t n = 2000, dim = 4;
  const auto pts = testing::clustered_points(n, dim, 6, 13);
  U32s tag(n, 0);
  tag[5] = 1;  // a cell of one point: selectivity 0.0005
  PalixBuildParams p;
  p.scan_only_max_points = 0;
  p.partial_filter_scan_max = 0;
  p.m_local = 8;
  p.beam_width = 16;
  PalixIndex ix = build(pts, dim, {tag}, p);
  const std::vector<float> q(pts.begin() + 40, pts.begin() + 44);
  const std::vector<FilterCondition> rare{{0, {1}}};
  EXPECT_EQ(palix_search(ix, q, rare, 3, 3).value(), palix_search_exact(ix, q, CellIds{1}, 3));
  // Strip the graph: the per-cell search finds only the medoids, fewer than
  // k, so the exact scan answers.
  const auto with_graph = palix_search(ix, q, {}, 10, 16).value();
  ix.graph.offsets.assign(n + 1, 0);
  ix.graph.neighbors.clear();
  EXPECT_EQ(palix_search_graph(ix, q, CellIds{0, 1}, 10, 16).first.size(), 2u);
  const auto fallback = palix_search(ix, q, {}, 10, 16).value();
  EXPECT_EQ(fallback, palix_search_exact(ix, q, CellIds{0, 1}, 10));
  EXPECT_EQ(ids_of(fallback), ids_of(with_graph));
  // k and ef at the top of their range reserve nothing beyond the matches.
  EXPECT_EQ(palix_search(ix, q, {}, SIZE_MAX, SIZE_MAX)->size(), n);
}

// The batched kernel runs several code rows side by side; every row keeps the
// bits of the one-row kernel, whatever the batch size and its place in it.
TEST(Sq8Distance, RowBatchesGiveTheOneRowBits) {
  for (const std::size_t d : {1, 7, 8, 9, 17, 64, 128, 133}) {
    testing::Lcg rng(d + 100);
    std::vector<float> q(d), mins(d), scales(d);
    for (std::size_t i = 0; i < d; ++i) {
      q[i] = 50.0f * rng.unit();
      mins[i] = 10.0f * rng.unit();
      scales[i] = 0.01f + std::fabs(rng.unit());
    }
    for (std::size_t count = 0; count <= 17; ++count) {
      std::vector<std::vector<std::uint8_t>> rows(count, std::vector<std::uint8_t>(d));
      std::vector<const std::uint8_t*> ptrs;
      for (auto& r : rows) {
        for (auto& c : r) c = static_cast<std::uint8_t>(rng.next());
        ptrs.push_back(r.data());
      }
      std::vector<float> out(count, -1.0f);
      sq8_l2_squared_rows(q, ptrs, mins, scales, out);
      for (std::size_t i = 0; i < count; ++i) {
        const float one = sq8_l2_squared(q, rows[i], mins, scales);
        ASSERT_EQ(__builtin_bit_cast(std::uint32_t, out[i]), __builtin_bit_cast(std::uint32_t, one))
            << d << " " << count << " " << i;
      }
    }
  }
}

TEST(Sq8Distance, WideKernelMatchesItsSpecification) {
  // Reference: 8 fused lanes, lanes summed in order, then the tail unfused.
  for (const std::size_t d : {1, 7, 8, 17, 40}) {
    testing::Lcg rng(d);
    std::vector<float> q(d), mins(d), scales(d);
    std::vector<std::uint8_t> codes(d);
    for (std::size_t i = 0; i < d; ++i) {
      q[i] = rng.unit();
      mins[i] = rng.unit();
      scales[i] = 0.01f + std::fabs(rng.unit()) / 100.0f;
      codes[i] = static_cast<std::uint8_t>(rng.next());
    }
    float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const std::size_t full = d / 8 * 8;
    for (std::size_t i = 0; i < full; ++i) {
      const float diff = q[i] - std::fma(float(codes[i]), scales[i], mins[i]);
      lanes[i % 8] = std::fma(diff, diff, lanes[i % 8]);
    }
    float s = lanes[0];
    for (int l = 1; l < 8; ++l) s += lanes[l];
    for (std::size_t i = full; i < d; ++i) {
      const float diff = q[i] - std::fma(float(codes[i]), scales[i], mins[i]);
      const float sq = diff * diff;
      s = s + sq;
    }
    float narrow = -0.0f;
    for (std::size_t i = 0; i < d; ++i) {
      const float diff = q[i] - std::fma(float(codes[i]), scales[i], mins[i]);
      const float sq = diff * diff;
      narrow = sq + narrow;
    }
    EXPECT_EQ(sq8_l2_squared_narrow(q, codes, mins, scales), narrow) << d;
    const float expected = wide_l2_kernel_available() ? s : narrow;
    EXPECT_EQ(sq8_l2_squared(q, codes, mins, scales), expected) << d;
  }
}

}  // namespace
}  // namespace orvanta::ann
