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

struct Scored {
  std::uint32_t point;  // local index
  float distance;       // to the member being pruned
};

// The robust prune over candidates already scored against p (p itself and
// repeated points allowed): stable sort by distance, drop a point equal to the
// one before it, keep a point unless a kept one dominates it.
template <class Distance>
void prune_scored(std::vector<Scored>& scored, std::uint8_t metric, float alpha, std::size_t r,
                  Distance&& between, std::vector<Scored>& kept) {
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return distance_key(a.distance) < distance_key(b.distance);
  });
  const double f = metric == kMetricInner
                       ? static_cast<double>(alpha)
                       : static_cast<double>(alpha) * static_cast<double>(alpha);
  kept.clear();
  for (std::size_t i = 0; i < scored.size() && kept.size() < r; ++i) {
    if (i > 0 && scored[i].point == scored[i - 1].point) continue;
    const double dpx = scored[i].distance;
    bool dominated = false;
    for (const Scored& s : kept) {
      if (dpx >= static_cast<double>(between(s.point, scored[i].point)) * f) {
        dominated = true;
        break;
      }
    }
    if (!dominated) kept.push_back(scored[i]);
  }
}

// Working state of one cell. Out-lists live in one flat array of R + 1 slots
// per member (a list exceeds R by one entry only between a reverse edge and its
// prune), each entry with its distance to the list's owner; distances are
// symmetric bit for bit under every metric, so an edge's distance serves both
// directions. Per-insertion flags are epoch stamps: a flag is set when its
// stamp equals the current insertion's epoch, so starting an insertion costs
// O(1) instead of clearing c bytes twice.
class CellBuilder {
 public:
  CellBuilder(const PalixBuildParams& params, const PointStore& store,
              std::span<const std::uint32_t> members)
      : params_(params), store_(store), members_(members), c_(members.size()),
        r_(std::min<std::size_t>(params.m_local, c_ - 1)),
        l_(std::min<std::size_t>(c_, params.beam_width)), slots_(r_ + 1),
        adj_(c_ * slots_), deg_(c_, 0), in_result_(c_, 0), expanded_(c_, 0), seen_(c_, 0),
        in_v_(c_, 0), key_of_(c_, 0) {}

  void random_initial_lists(ConstructionRng& rng) {
    for (std::size_t j = 0; j < c_; ++j) {
      Scored* list = adj_.data() + j * slots_;
      std::uint32_t& n = deg_[j];
      while (n < r_) {
        const auto draw = static_cast<std::uint32_t>(rng.uniform_index64(c_));
        if (draw == j || std::any_of(list, list + n, [&](const Scored& e) { return e.point == draw; })) {
          continue;
        }
        list[n++] = {draw, distance(static_cast<std::uint32_t>(j), draw)};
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
      const Scored* list = adj_.data() + j * slots_;
      for (std::uint32_t i = 0; i < deg_[j]; ++i) e.emplace_back(members_[j], members_[list[i].point]);
    }
    for (std::size_t k = 0; k + 1 < c_; ++k) {
      e.emplace_back(members_[k], members_[k + 1]);
      e.emplace_back(members_[k + 1], members_[k]);
    }
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());
  }

 private:
  float distance(std::uint32_t a, std::uint32_t b) const {
    return metric_distance(store_, params_.metric, members_[a], members_[b]);
  }

  void prefetch_vector(std::uint32_t v) const {
    const float* x = store_.vectors.data() + static_cast<std::size_t>(members_[v]) * store_.dim;
    const std::size_t bytes = store_.dim * sizeof(float);
    for (std::size_t off = 0; off < bytes; off += 64) {
      __builtin_prefetch(reinterpret_cast<const char*>(x) + off);
    }
  }

  void next_epoch() {
    if (epoch_ == std::numeric_limits<std::uint32_t>::max()) {
      for (auto* stamps : {&in_result_, &expanded_, &seen_, &in_v_}) {
        std::fill(stamps->begin(), stamps->end(), 0);
      }
      epoch_ = 0;
    }
    ++epoch_;
  }

  // Greedy beam search for p from the medoid; leaves the expanded list in
  // expanded_list_ and every computed key in key_of_ (stamped by seen_).
  void greedy_search(std::uint32_t p) {
    next_epoch();
    const std::uint32_t cleared = epoch_ - 1;  // any stamp but epoch_ reads as clear
    expanded_list_.clear();
    candidates_.clear();
    results_.clear();
    const auto greater = std::greater<KeyPair>();
    const std::uint32_t k0 = distance_key(distance(p, medoid_));
    seen_[medoid_] = epoch_;
    key_of_[medoid_] = k0;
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
      const Scored* list = adj_.data() + static_cast<std::size_t>(u) * slots_;
      const std::uint32_t n = deg_[u];
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t v = list[i].point;
        if (expanded_[v] != epoch_ && in_result_[v] != epoch_) prefetch_vector(v);
      }
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t v = list[i].point;
        if (expanded_[v] == epoch_ || in_result_[v] == epoch_) continue;
        std::uint32_t kv;
        if (seen_[v] == epoch_) {
          kv = key_of_[v];
        } else {
          kv = distance_key(distance(p, v));
          seen_[v] = epoch_;
          key_of_[v] = kv;
        }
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
    // V: the expanded list, then p's current out-list entries not yet in V.
    scored_.clear();
    for (const std::uint32_t x : expanded_list_) {
      in_v_[x] = epoch_;
      if (x != p) scored_.push_back({x, distance_from_key(key_of_[x])});
    }
    Scored* own = adj_.data() + static_cast<std::size_t>(p) * slots_;
    for (std::uint32_t i = 0; i < deg_[p]; ++i) {
      if (in_v_[own[i].point] == epoch_) continue;
      in_v_[own[i].point] = epoch_;
      scored_.push_back(own[i]);
    }
    const auto between = [this](std::uint32_t a, std::uint32_t b) { return distance(a, b); };
    prune_scored(scored_, params_.metric, alpha, r_, between, kept_);
    std::copy(kept_.begin(), kept_.end(), own);
    deg_[p] = static_cast<std::uint32_t>(kept_.size());
    const std::vector<Scored> chosen = kept_;
    for (const Scored& e : chosen) {
      const std::uint32_t j = e.point;
      Scored* list = adj_.data() + static_cast<std::size_t>(j) * slots_;
      std::uint32_t& n = deg_[j];
      if (std::none_of(list, list + n, [&](const Scored& x) { return x.point == p; })) {
        list[n++] = {p, e.distance};
      }
      if (n > r_) {
        scored_.assign(list, list + n);
        prune_scored(scored_, params_.metric, alpha, r_, between, kept_);
        std::copy(kept_.begin(), kept_.end(), list);
        n = static_cast<std::uint32_t>(kept_.size());
      }
    }
  }

  const PalixBuildParams& params_;
  const PointStore& store_;
  std::span<const std::uint32_t> members_;
  std::size_t c_;
  std::size_t r_;
  std::size_t l_;
  std::size_t slots_;
  std::uint32_t medoid_ = 0;
  std::vector<Scored> adj_;
  std::vector<std::uint32_t> deg_;
  std::vector<std::uint32_t> in_result_;
  std::vector<std::uint32_t> expanded_;
  std::vector<std::uint32_t> seen_;
  std::vector<std::uint32_t> in_v_;
  std::vector<std::uint32_t> key_of_;
  std::uint32_t epoch_ = 0;
  std::vector<std::uint32_t> expanded_list_;
  std::vector<KeyPair> candidates_;  // min-heap
  std::vector<KeyPair> results_;     // max-heap
  std::vector<Scored> scored_;
  std::vector<Scored> kept_;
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
  std::vector<Scored> scored;
  scored.reserve(v.size());
  for (const std::uint32_t x : v) {
    if (x >= members.size()) unreachable("local graph candidate outside its cell");
    if (x == p) continue;
    scored.push_back({x, metric_distance(store, metric, members[p], members[x])});
  }
  const auto between = [&](std::uint32_t a, std::uint32_t b) {
    return metric_distance(store, metric, members[a], members[b]);
  };
  std::vector<Scored> kept;
  prune_scored(scored, metric, alpha, r, between, kept);
  std::vector<std::uint32_t> out;
  out.reserve(kept.size());
  for (const Scored& s : kept) out.push_back(s.point);
  return out;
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
