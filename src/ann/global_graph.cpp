/*
 * Adds the edges that reach beyond a single cell: greedy cross-cell edges, a random overlay and a
 * chain through the medoids. For the first kind, add_cross_cell_edges enumerates attribute
 * subsets, builds a table of near target cells and then selects neighbours for each point in
 * parallel. The workers share read-only inputs and write separate slots, and the edges enter the
 * builder serially afterwards. Cheap SQ8 distances pick candidates, exact distances rank them, and
 * distances are ordered through distance_key.
 */
#include "ann/global_graph.h"

#include <fmt/core.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>

#include "ann/build_params.h"
#include "ann/construction_rng.h"
#include "ann/distance.h"
#include "ann/fallible_alloc.h"
#include "ann/graph_builder.h"
#include "ann/neighbor_graph.h"
#include "ann/partition.h"
#include "ann/point_store.h"
#include "ann/sq8.h"
#include "common/internal_error.h"
#include "common/pool_handoff.h"

namespace orvanta::ann {

namespace {

constexpr std::uint64_t kCrossTableLabel = 0x43524F5353545241ULL;  // "CROSSTRA"

// The mixing steps of stream_seed without its additions; the caller adds the seed and the constant
// itself.
std::uint64_t splitmix_finalise(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

float exact(const PointStore& store, std::uint8_t metric, std::uint32_t a, std::uint32_t b) {
  const auto x = store.vector(a);
  const auto y = store.vector(b);
  switch (metric) {
    case kMetricL2: return palix_l2_squared(x, y);
    case kMetricInner: return inner_product_distance(x, y);
    case kMetricCosine: return cosine_distance(x, y);
    default: unreachable("unknown ANN metric byte");
  }
}

PalixError alloc_error(std::string text) { return PalixError::overflow(std::move(text)); }

using KeyId = std::pair<std::uint32_t, std::uint32_t>;

// Beam search over a target cell's local graph by SQ8 distance to u.
std::vector<KeyId> sq8_beam(const CrossCellInputs& in, std::uint32_t u, std::uint32_t entry,
                            std::size_t beam) {
  std::set<std::uint32_t> visited{entry};
  // cand is a min-heap of points still to expand, res a max-heap whose front is the worst point
  // kept. Pairs compare by key and then by id, so equal distances resolve the same way in every
  // run.
  std::vector<KeyId> cand, res;
  const auto greater = std::greater<KeyId>();
  const std::uint32_t k0 = distance_key(sq8_code_distance(in.sq8, u, entry));
  cand.push_back({k0, entry});
  res.push_back({k0, entry});
  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), greater);
    const KeyId top = cand.back();
    cand.pop_back();
    // Once the beam is full and the nearest open point is farther than the worst one kept, the
    // walk ends. An equal key still gets expanded.
    if (res.size() >= beam && top.first > res.front().first) break;
    for (const std::uint32_t v : in.snapshot.row(top.second)) {
      if (!visited.insert(v).second) continue;
      const std::uint32_t kv = distance_key(sq8_code_distance(in.sq8, u, v));
      // Fullness is read before the push, so res grows up to beam entries and afterwards drops its
      // worst after each insertion. The new point may itself be the one dropped.
      const bool full = res.size() >= beam;
      cand.push_back({kv, v});
      std::push_heap(cand.begin(), cand.end(), greater);
      res.push_back({kv, v});
      std::push_heap(res.begin(), res.end());
      if (full) {
        std::pop_heap(res.begin(), res.end());
        res.pop_back();
      }
    }
  }
  // Heap order is not sorted order; callers take a prefix, so the nearest must come first.
  std::sort(res.begin(), res.end());
  return res;
}

}  // namespace

// Computes w choose t, with t capped at w, using the smaller of t and w - t as the number of
// steps. Step i yields a whole binomial, so the division is exact: w = 5, t = 3 gives k = 2 and c
// = 4, then 4 * 5 / 2 = 10. The values do not shrink from step to step, so passing the limit early
// means that the final count passes it too.
Result<std::size_t, PalixError> covering_subset_count(std::size_t w, std::size_t t_in) {
  const std::size_t t = std::min(t_in, w);
  const std::size_t k = std::min(t, w - t);
  unsigned __int128 c = 1;
  for (std::size_t i = 1; i <= k; ++i) {
    c = c * (w - k + i) / i;
    if (c > kMaxCoveringSubsets) {
      return std::unexpected(PalixError::invalid_input(fmt::format(
          "covering strength t={} over {} attributes requires more than {} subsets; lower t or "
          "reduce the attribute schema",
          t, w, kMaxCoveringSubsets)));
    }
  }
  return static_cast<std::size_t>(c);
}

Result<std::vector<std::vector<std::size_t>>, PalixError> covering_subsets(std::size_t w,
                                                                           std::size_t t,
                                                                           std::size_t count) {
  std::vector<std::vector<std::size_t>> out;
  if (auto why = try_allocate([&] { out.reserve(count); }); !why.empty()) {
    return std::unexpected(
        alloc_error(fmt::format("cannot allocate {} covering subsets: {}", count, why)));
  }
  // There is exactly one subset of size zero. Its key is empty, so in the greedy selection the
  // first pick covers it.
  if (t == 0) {
    out.emplace_back();
    return out;
  }
  std::vector<std::size_t> comb(t);
  for (std::size_t i = 0; i < t; ++i) comb[i] = i;
  while (true) {
    out.push_back(comb);
    // Finds the rightmost position that can still grow; position i - 1 may reach w - t + i - 1.
    // For w = 4, t = 2, after {0, 3} the 3 is at its limit, so 0 becomes 1 and the next position
    // restarts at 2, giving {1, 2}. This needs t <= w, or the subtraction wraps around.
    std::size_t i = t;
    while (i > 0 && comb[i - 1] >= w - t + (i - 1)) --i;
    if (i == 0) break;
    ++comb[i - 1];
    for (std::size_t j = i; j < t; ++j) comb[j] = comb[j - 1] + 1;
  }
  return out;
}

// Squared L2 over scaled code differences, whatever the metric of the build. With scale 0.5, codes
// 10 and 4 contribute (0.5 * 6)^2 = 9.
float sq8_code_distance(const Sq8Codes& sq8, std::uint32_t a, std::uint32_t b) {
  const std::size_t m = std::min(sq8.dim, sq8.scales.size());
  const auto ca = sq8.row(a);
  const auto cb = sq8.row(b);
  double s = -0.0;
  for (std::size_t j = 0; j < m; ++j) {
    const double t = static_cast<double>(sq8.scales[j]) *
                     (static_cast<double>(ca[j]) - static_cast<double>(cb[j]));
    s = s + t * t;
  }
  return static_cast<float>(s);
}

Result<std::pair<std::vector<std::uint32_t>, std::size_t>, PalixError> cross_cell_target_table(
    std::span<const std::uint32_t> medoids, const Sq8Codes& sq8, const PalixBuildParams& p,
    std::size_t d) {
  const std::size_t cells = medoids.size();
  // Needs at least two cells and d >= 1: zero cells would wrap cells - 1, and a zero d leads to
  // the fault on the next line.
  const std::size_t e = std::min({std::max<std::size_t>(p.m_greedy, 4), cells - 1, d});
  if (e == 0) unreachable("cross-cell target table of width zero");
  const bool exhaustive =
      p.cross_cell_exact_ranking_limit != 0 && cells <= p.cross_cell_exact_ranking_limit;
  // The pool is never smaller than e, so each row can be filled completely and no initial zero
  // stays in the table as a false target.
  const std::size_t pool =
      exhaustive ? cells - 1 : std::min(std::max(d, 4 * e), cells - 1);
  std::size_t total = 0;
  if (__builtin_mul_overflow(cells, e, &total)) {
    return std::unexpected(alloc_error("cross-cell target table length overflowed usize"));
  }
  std::vector<std::uint32_t> table;
  if (auto why = try_allocate([&] { table.assign(total, 0); }); !why.empty()) {
    return std::unexpected(alloc_error(
        fmt::format("cannot allocate {} cross-cell target identifiers: {}", total, why)));
  }
  std::atomic<bool> failed{false};
  PoolHandoff handoff;
  // Each task writes only row c, the e entries from c * e, so the table needs no lock. A failed
  // reservation sets a flag that is read after the loop.
  tbb::parallel_for(std::size_t{0}, cells, handoff.hand([&](std::size_t c) {
    std::vector<KeyId> scratch;
    if (!try_allocate([&] { scratch.reserve(pool); }).empty()) {
      failed.store(true);
      return;
    }
    const auto score = [&](std::size_t g) {
      scratch.push_back({distance_key(sq8_code_distance(sq8, medoids[c], medoids[g])),
                         static_cast<std::uint32_t>(g)});
    };
    if (exhaustive) {
      for (std::size_t g = 0; g < cells; ++g) {
        if (g != c) score(g);
      }
    } else {
      // Splits the other cells - 1 cells into pool strata and samples one from each. As pool is at
      // most u, no stratum is empty and the remainder below has a nonzero divisor; the 128-bit
      // type keeps u * i from overflowing. With 11 cells and pool = 4 the strata are [0, 2), [2,
      // 5), [5, 7) and [7, 10).
      const unsigned __int128 u = cells - 1;
      for (std::size_t i = 0; i < pool; ++i) {
        const auto lo = static_cast<std::uint64_t>(u * i / pool);
        const auto hi = static_cast<std::uint64_t>(u * (i + 1) / pool);
        // The hash depends only on i, c and the seed, so the sample does not change with the
        // thread that runs it.
        const std::uint64_t h = splitmix_finalise(
            (static_cast<std::uint64_t>(i) ^ ((static_cast<std::uint64_t>(c) << 32) ^ kCrossTableLabel)) +
            p.seed + 0x9E3779B97F4A7C15ULL);
        std::uint64_t g = lo + h % (hi - lo);
        // Steps over cell c itself: with c = 4, a drawn 5 means cell 6. Disjoint strata and this
        // shift keep a cell from being scored twice.
        if (g >= c) ++g;
        score(g);
      }
    }
    const std::size_t take = std::min(e, scratch.size());
    std::partial_sort(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(take),
                      scratch.end());
    for (std::size_t i = 0; i < take; ++i) table[c * e + i] = scratch[i].second;
  }));
  handoff.joined();
  if (failed.load()) {
    return std::unexpected(
        alloc_error(fmt::format("cannot allocate a {}-cell cross-ranking scratch buffer", pool)));
  }
  return std::pair{std::move(table), e};
}

// Gathers up to k candidates from each of the e target cells, reranks them by exact distance,
// keeps the d nearest, then greedily picks at most m_greedy that balance new attribute
// combinations against distance.
Result<std::vector<std::uint32_t>, PalixError> select_cross_cell_neighbors(
    const CrossCellInputs& in, std::uint32_t u, std::span<const std::uint32_t> table,
    std::size_t e, std::size_t k, std::size_t k_beam, std::size_t d,
    const std::vector<std::vector<std::size_t>>& subsets) {
  const PalixBuildParams& p = in.params;
  std::size_t cap = 0;
  if (__builtin_mul_overflow(e, k, &cap)) {
    return std::unexpected(
        alloc_error(fmt::format("cross-cell candidate capacity overflowed for point {}", u)));
  }
  std::vector<std::uint32_t> candidates;
  if (auto why = try_allocate([&] { candidates.reserve(cap); }); !why.empty()) {
    return std::unexpected(alloc_error(
        fmt::format("cannot allocate {} cross-cell candidates for point {}: {}", cap, u, why)));
  }
  const std::uint32_t c = in.point_cell[u];
  for (std::size_t r = 0; r < e; ++r) {
    const std::uint32_t t = table[c * e + r];
    const auto& pts = in.partition.cells[t].points;
    // The SQ8 distance approximates squared L2 and says little about inner products, so under this
    // metric each point of the target cell is scored exactly.
    if (p.metric == kMetricInner) {
      std::vector<std::pair<float, std::uint32_t>> scored;
      if (auto why = try_allocate([&] { scored.reserve(pts.size()); }); !why.empty()) {
        return std::unexpected(alloc_error(fmt::format(
            "cannot allocate {} exact cross-cell scores for point {}: {}", pts.size(), u, why)));
      }
      for (const std::uint32_t v : pts) scored.push_back({exact(in.store, p.metric, u, v), v});
      std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        return distance_key(a.first) < distance_key(b.first);
      });
      for (std::size_t i = 0; i < scored.size() && i < k; ++i) candidates.push_back(scored[i].second);
    } else if (pts.size() > 2 * k_beam) {
      // Cells with more than twice k_beam points are searched through their local graph from the
      // medoid; smaller ones are scanned in full below.
      const auto ranked = sq8_beam(in, u, in.medoids[t], k_beam);
      for (std::size_t i = 0; i < ranked.size() && i < k; ++i) candidates.push_back(ranked[i].second);
    } else {
      std::vector<KeyId> scored;
      if (auto why = try_allocate([&] { scored.reserve(pts.size()); }); !why.empty()) {
        return std::unexpected(alloc_error(fmt::format(
            "cannot allocate {} SQ8 cross-cell scores for point {}: {}", pts.size(), u, why)));
      }
      for (const std::uint32_t v : pts) {
        scored.push_back({distance_key(sq8_code_distance(in.sq8, u, v)), v});
      }
      std::sort(scored.begin(), scored.end());
      for (std::size_t i = 0; i < scored.size() && i < k; ++i) candidates.push_back(scored[i].second);
    }
  }
  if (candidates.empty()) return std::vector<std::uint32_t>{};
  std::vector<std::pair<std::uint32_t, float>> kept;
  if (auto why = try_allocate([&] { kept.reserve(candidates.size()); }); !why.empty()) {
    return std::unexpected(alloc_error(fmt::format(
        "cannot allocate {} exact cross-cell rerank scores for point {}: {}", candidates.size(), u,
        why)));
  }
  for (const std::uint32_t v : candidates) kept.push_back({v, exact(in.store, p.metric, u, v)});
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return distance_key(a.second) < distance_key(b.second);
  });
  if (kept.size() > d) kept.resize(d);
  std::vector<std::uint32_t> out;
  if (kept.empty() || p.m_greedy == 0) return out;
  const std::size_t picks = std::min(p.m_greedy, kept.size());
  std::vector<bool> available(kept.size(), true);
  std::set<std::vector<std::uint64_t>> covered;
  // Builds the key of a point's values on one subset as position, value pairs. The positions keep
  // subsets apart: value 5 at position 0 gives [0, 5], at position 1 [1, 5].
  const auto key_of = [&](std::uint32_t v, const std::vector<std::size_t>& subset) {
    std::vector<std::uint64_t> key;
    key.reserve(2 * subset.size());
    for (const std::size_t pos : subset) {
      key.push_back(pos);
      key.push_back(in.store.attribute(pos, v));
    }
    return key;
  };
  for (std::size_t round = 0; round < picks; ++round) {
    float best = -std::numeric_limits<float>::infinity();
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (!available[i]) continue;
      const auto [v, dist] = kept[i];
      std::size_t g = 0;
      // g counts the subsets whose value combination no earlier pick has. Before the first pick
      // that is every subset, so no keys are built.
      for (const auto& s : subsets) g += covered.empty() || !covered.contains(key_of(v, s));
      float score = static_cast<float>(g);
      if (p.alpha != 0.0f && !(dist == 0.0f)) {
        // With alpha = 1, g = 3 at distance 2 scores 3.001 / 2 = 1.5005 and loses to g = 1 at
        // distance 0.5 with 2.002. The 0.001 lets distance still decide once g is 0. A zero
        // distance or zero alpha skips the division and scores plain g.
        score = (static_cast<float>(g) + 0.001f) / std::pow(dist, p.alpha);
      }
      // The strict comparison gives ties to the earliest entry, which is the nearest because kept
      // is sorted.
      if (score > best) {
        best = score;
        chosen = i;
      }
    }
    if (!chosen) break;
    const std::uint32_t v = kept[*chosen].first;
    out.push_back(v);
    available[*chosen] = false;
    for (const auto& s : subsets) covered.insert(key_of(v, s));
  }
  return out;
}

Result<void, PalixError> add_cross_cell_edges(const CrossCellInputs& in, GraphBuilder& builder) {
  const PalixBuildParams& p = in.params;
  const std::size_t cells = in.partition.cells.size();
  if (p.m_greedy == 0 || cells < 2) return {};
  const std::size_t w = in.partition.attribute_count;
  const std::size_t t = std::min(p.coverage_subset_size, w);
  const std::size_t count = ORV_TRY(covering_subset_count(w, t));
  const auto subsets = ORV_TRY(covering_subsets(w, t, count));
  const std::size_t n = in.store.len;
  const std::size_t d = std::min(n, p.beam_width);
  auto [table, e] = ORV_TRY(cross_cell_target_table(in.medoids, in.sq8, p, d));
  // Rounded up so that e cells can supply d candidates: d = 100 and e = 8 give k = 13, up to 104
  // candidates, later cut to 100. k_beam is then at least k, so the beam does not limit the prefix
  // taken from it.
  const std::size_t k = (d + e - 1) / e;
  const std::size_t k_beam = std::min(d, std::max(k, p.m_local));
  std::vector<std::vector<std::uint32_t>> lists(n);
  std::mutex error_lock;
  std::optional<PalixError> error;
  std::atomic<bool> failed{false};
  PoolHandoff handoff;
  tbb::parallel_for(std::size_t{0}, n, handoff.hand([&](std::size_t u) {
    // A relaxed load is enough, as the flag only lets remaining points skip their work; the error
    // itself is written under the lock and read after the loop.
    if (failed.load(std::memory_order_relaxed) || stop_requested(in.stop)) return;
    auto r = select_cross_cell_neighbors(in, static_cast<std::uint32_t>(u), table, e, k, k_beam, d,
                                         subsets);
    if (r) {
      lists[u] = std::move(*r);
      return;
    }
    std::lock_guard guard(error_lock);
    if (!error) error = std::move(r.error());
    failed.store(true);
  }));
  handoff.joined();
  if (error) return std::unexpected(std::move(*error));
  // After a stop some lists are empty because their points were skipped, so no edges may be added
  // from them.
  if (stop_requested(in.stop)) return std::unexpected(PalixError::cancelled());
  // Adding edges serially by ascending u makes the insertion order independent of how the parallel
  // loop was scheduled.
  for (std::size_t u = 0; u < n; ++u) {
    for (const std::uint32_t v : lists[u]) ORV_CHECK(builder.add_edge(u, v));
  }
  return {};
}

void add_random_overlay(std::size_t n, std::size_t m_random, std::uint64_t seed,
                        GraphBuilder& builder) {
  if (m_random == 0 || n < 2) return;
  // Each round offers a point up to two links, one to its image and one to its preimage, hence the
  // halving: m_random = 7 gives 3 rounds, and 1 gives none.
  const std::size_t rounds = std::min(n - 1, m_random / 2);
  ConstructionRng rng(stream_seed(seed, kStreamOverlay, 0));
  std::vector<std::uint32_t> perm(n);
  for (std::size_t r = 0; r < rounds; ++r) {
    // Restarting from the identity makes a round depend on its own draws alone, not on the
    // previous permutation.
    for (std::size_t i = 0; i < n; ++i) perm[i] = static_cast<std::uint32_t>(i);
    rng.shuffle(perm);
    for (std::size_t k = 0; k < n; ++k) {
      // A fixed point would link to itself. With [2, 1, 0], point 1 gets nothing this round and
      // the pair 0 and 2 is offered from both ends.
      if (perm[k] == k) continue;
      if (!builder.add_edge(k, perm[k]) || !builder.add_edge(perm[k], k)) {
        unreachable("random overlay permutation produced an invalid point ID");
      }
    }
  }
}

// Links consecutive medoids in both directions, so fewer than two medoids add nothing. Both ids
// are checked before either edge of a pair is added, but edges from earlier pairs remain in the
// builder when a later id is rejected.
Result<void, PalixError> link_medoid_chain(std::span<const std::uint32_t> medoids,
                                           GraphBuilder& builder) {
  for (std::size_t j = 1; j < medoids.size(); ++j) {
    const std::uint32_t a = medoids[j - 1];
    const std::uint32_t b = medoids[j];
    for (const std::uint32_t id : {a, b}) {
      if (id >= builder.size()) {
        return std::unexpected(PalixError::invalid_input(fmt::format(
            "graph node {} is outside the builder's {}-node range", id, builder.size())));
      }
    }
    ORV_CHECK(builder.add_edge(a, b));
    ORV_CHECK(builder.add_edge(b, a));
  }
  return {};
}

}  // namespace orvanta::ann
