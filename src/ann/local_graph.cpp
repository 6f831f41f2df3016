#include "ann/local_graph.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

#include "ann/build_params.h"
#include "ann/construction_rng.h"
#include "ann/distance.h"
#include "ann/medoids.h"
#include "ann/partition.h"
#include "ann/point_store.h"
#include "common/internal_error.h"

namespace orvanta::ann {

namespace {

float metric_distance(const PointStore& store, std::uint8_t metric, std::uint32_t a,
                      std::uint32_t b) {
  const auto x = store.vector(a);
  const auto y = store.vector(b);
  switch (metric) {
    case kMetricL2: return palix_l2_squared(x, y);
    case kMetricInner: return inner_product_distance(x, y);
    case kMetricCosine: return cosine_distance(x, y);
    default: unreachable("unknown ANN metric byte");
  }
}

using KeyPair = std::pair<std::uint32_t, std::uint32_t>;  // (distance key, local index)

// Working state of one cell. Per-insertion flags are epoch stamps: a flag is
// set when its stamp equals the current insertion's epoch, so starting an
// insertion costs O(1) instead of clearing c bytes twice.
class CellBuilder {
 public:
  CellBuilder(const PalixBuildParams& params, const PointStore& store,
              std::span<const std::uint32_t> members)
      : params_(params), store_(store), members_(members), c_(members.size()),
        r_(std::min<std::size_t>(params.m_local, c_ - 1)),
        l_(std::min<std::size_t>(c_, params.beam_width)), out_(c_),
        in_result_(c_, 0), expanded_(c_, 0) {}

  void random_initial_lists(ConstructionRng& rng) {
    for (std::size_t j = 0; j < c_; ++j) {
      auto& list = out_[j];
      list.reserve(r_ + 1);
      while (list.size() < r_) {
        const auto draw = static_cast<std::uint32_t>(rng.uniform_index64(c_));
        if (draw == j || std::find(list.begin(), list.end(), draw) != list.end()) continue;
        list.push_back(draw);
      }
    }
  }

  void set_medoid(std::uint32_t medoid) { medoid_ = medoid; }

  void pass(ConstructionRng& rng, float alpha) {
    std::vector<std::uint32_t> order(c_);
    for (std::size_t i = 0; i < c_; ++i) order[i] = static_cast<std::uint32_t>(i);
    rng.shuffle(order);
    for (const std::uint32_t p : order) insert(p, alpha);
  }

  void emit(LocalGraphEdges& out) const {
    auto& e = out.edges;
    for (std::size_t j = 0; j < c_; ++j) {
      for (const std::uint32_t v : out_[j]) e.emplace_back(members_[j], members_[v]);
    }
    for (std::size_t k = 0; k + 1 < c_; ++k) {
      e.emplace_back(members_[k], members_[k + 1]);
      e.emplace_back(members_[k + 1], members_[k]);
    }
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());
  }

 private:
  std::uint32_t key(std::uint32_t a, std::uint32_t b) const {
    return point_distance_key(store_, params_.metric, members_[a], members_[b]);
  }

  void next_epoch() {
    if (epoch_ == std::numeric_limits<std::uint32_t>::max()) {
      std::fill(in_result_.begin(), in_result_.end(), 0);
      std::fill(expanded_.begin(), expanded_.end(), 0);
      epoch_ = 0;
    }
    ++epoch_;
  }

  // Greedy beam search for p from the medoid; the expanded list in order.
  void greedy_search(std::uint32_t p) {
    next_epoch();
    const std::uint32_t cleared = epoch_ - 1;  // any stamp but epoch_ reads as clear
    expanded_list_.clear();
    candidates_.clear();
    results_.clear();
    const auto greater = std::greater<KeyPair>();
    const std::uint32_t k0 = key(p, medoid_);
    in_result_[medoid_] = epoch_;
    candidates_.push_back({k0, medoid_});
    results_.push_back({k0, medoid_});
    while (!candidates_.empty()) {
      std::pop_heap(candidates_.begin(), candidates_.end(), greater);
      const std::uint32_t u = candidates_.back().second;
      candidates_.pop_back();
      if (in_result_[u] != epoch_ || expanded_[u] == epoch_) continue;
      expanded_[u] = epoch_;
      expanded_list_.push_back(u);
      for (const std::uint32_t v : out_[u]) {
        if (expanded_[v] == epoch_ || in_result_[v] == epoch_) continue;
        const std::uint32_t kv = key(p, v);
        in_result_[v] = epoch_;
        const bool full = results_.size() >= l_;
        candidates_.push_back({kv, v});
        std::push_heap(candidates_.begin(), candidates_.end(), greater);
        results_.push_back({kv, v});
        std::push_heap(results_.begin(), results_.end());
        if (full) {
          std::pop_heap(results_.begin(), results_.end());
          in_result_[results_.back().second] = cleared;
          results_.pop_back();
        }
      }
    }
  }

  void insert(std::uint32_t p, float alpha) {
    greedy_search(p);
    std::vector<std::uint32_t>& v = expanded_list_;
    for (const std::uint32_t x : out_[p]) {
      if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
    }
    out_[p] = robust_prune(store_, params_.metric, members_, alpha, p, v, r_);
    for (const std::uint32_t j : out_[p]) {
      auto& list = out_[j];
      if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
      if (list.size() > r_) {
        const std::vector<std::uint32_t> old = list;
        list = robust_prune(store_, params_.metric, members_, alpha, j, old, r_);
      }
    }
  }

  const PalixBuildParams& params_;
  const PointStore& store_;
  std::span<const std::uint32_t> members_;
  std::size_t c_;
  std::size_t r_;
  std::size_t l_;
  std::uint32_t medoid_ = 0;
  std::vector<std::vector<std::uint32_t>> out_;
  std::vector<std::uint32_t> in_result_;
  std::vector<std::uint32_t> expanded_;
  std::uint32_t epoch_ = 0;
  std::vector<std::uint32_t> expanded_list_;
  std::vector<KeyPair> candidates_;  // min-heap
  std::vector<KeyPair> results_;     // max-heap
};

}  // namespace

std::uint32_t point_distance_key(const PointStore& store, std::uint8_t metric, std::uint32_t a,
                                 std::uint32_t b) {
  return distance_key(metric_distance(store, metric, a, b));
}

std::vector<std::uint32_t> robust_prune(const PointStore& store, std::uint8_t metric,
                                        std::span<const std::uint32_t> members, float alpha,
                                        std::uint32_t p, std::span<const std::uint32_t> v,
                                        std::size_t r) {
  struct Scored {
    std::uint32_t point;
    float distance;
  };
  std::vector<Scored> scored;
  scored.reserve(v.size());
  for (const std::uint32_t x : v) {
    if (x >= members.size()) unreachable("local graph candidate outside its cell");
    if (x == p) continue;
    scored.push_back({x, metric_distance(store, metric, members[p], members[x])});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return distance_key(a.distance) < distance_key(b.distance);
  });
  const double f = metric == kMetricInner
                       ? static_cast<double>(alpha)
                       : static_cast<double>(alpha) * static_cast<double>(alpha);
  std::vector<std::uint32_t> kept;
  kept.reserve(r + 1);
  for (std::size_t i = 0; i < scored.size() && kept.size() < r; ++i) {
    if (i > 0 && scored[i].point == scored[i - 1].point) continue;
    const double dpx = scored[i].distance;
    bool dominated = false;
    for (const std::uint32_t s : kept) {
      const double dsx = metric_distance(store, metric, members[s], members[scored[i].point]);
      if (dpx >= dsx * f) {
        dominated = true;
        break;
      }
    }
    if (!dominated) kept.push_back(scored[i].point);
  }
  return kept;
}

LocalGraphEdges build_one_cell_local_graph(const PalixBuildParams& params, const PointStore& store,
                                           const PartitionCell& cell, std::size_t cell_index) {
  LocalGraphEdges out;
  const auto& members = cell.points;
  const std::size_t c = members.size();
  if (c < 2) return out;
  if (params.m_local >= c - 1) {
    out.edges.reserve(c * (c - 1));
    for (std::size_t i = 0; i < c; ++i) {
      for (std::size_t j = i + 1; j < c; ++j) {
        out.edges.emplace_back(members[i], members[j]);
        out.edges.emplace_back(members[j], members[i]);
      }
    }
    return out;
  }
  ConstructionRng rng(stream_seed(params.seed, kStreamLocal, cell_index));
  CellBuilder builder(params, store, members);
  builder.random_initial_lists(rng);
  const std::uint32_t medoid = cell_medoids(store, std::span(&cell, 1), params.metric)[0];
  const auto at = std::lower_bound(members.begin(), members.end(), medoid);
  if (at == members.end() || *at != medoid) unreachable("cell medoid outside its cell");
  builder.set_medoid(static_cast<std::uint32_t>(at - members.begin()));
  builder.pass(rng, 1.0f);
  builder.pass(rng, params.vamana_alpha);
  builder.emit(out);
  return out;
}

std::vector<LocalGraphEdges> build_cell_local_graph(const PalixBuildParams& params,
                                                    const PointStore& store,
                                                    std::span<const PartitionCell> cells) {
  std::vector<LocalGraphEdges> slots(cells.size());
  // One task per cell; each writes only its own slot.
  tbb::parallel_for(std::size_t{0}, cells.size(), [&](std::size_t c) {
    slots[c] = build_one_cell_local_graph(params, store, cells[c], c);
  });
  return slots;
}

}  // namespace orvanta::ann
