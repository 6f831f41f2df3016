#include "ann/local_graph.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "ann/build_params.h"
#include "ann/construction_rng.h"
#include "ann/distance.h"
#include "ann/medoids.h"
#include "ann/partition.h"
#include "ann/point_store.h"
#include "common/internal_error.h"
#include "common/large_array.h"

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


struct Scored {
  std::uint32_t point;  // local index
  float distance;       // to the member being pruned
};

// Distances of one point to several others at once, each bit for bit
// metric_distance(store, metric, x, rows[i]); the squared-L2 kernel runs the
// rows side by side.
void metric_distances(const PointStore& store, std::uint8_t metric, std::uint32_t x,
                      std::span<const std::uint32_t> others, float* out) {
  constexpr std::size_t kChunk = 8;
  if (metric != kMetricL2) {
    for (std::size_t i = 0; i < others.size(); ++i) {
      out[i] = metric_distance(store, metric, others[i], x);
    }
    return;
  }
  const auto a = store.vector(x);
  const float* rows[kChunk];
  for (std::size_t at = 0; at < others.size(); at += kChunk) {
    const std::size_t m = std::min(kChunk, others.size() - at);
    for (std::size_t i = 0; i < m; ++i) rows[i] = store.vector(others[at + i]).data();
    palix_l2_squared_rows(a, std::span(rows, m), std::span(out + at, m));
  }
}

// The robust prune over candidates already scored against p (p itself and
// repeated points allowed): stable sort by distance, drop a point equal to the
// one before it, keep a point unless a kept one dominates it. `between(x,
// kept, count, out)` writes the distances of x to count kept points; they are
// asked for a few at a time, in keeping order, so that a point dominated
// early costs little more than the one distance that drops it.
template <class Distances>
void prune_scored(std::vector<Scored>& scored, std::uint8_t metric, float alpha, std::size_t r,
                  Distances&& between, std::vector<Scored>& kept) {
  constexpr std::size_t kStep = 4;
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
    float d[kStep];
    for (std::size_t at = 0; at < kept.size() && !dominated; at += kStep) {
      const std::size_t m = std::min(kStep, kept.size() - at);
      between(scored[i].point, kept.data() + at, m, d);
      for (std::size_t j = 0; j < m; ++j) {
        if (dpx >= static_cast<double>(d[j]) * f) {
          dominated = true;
          break;
        }
      }
    }
    if (!dominated) kept.push_back(scored[i]);
  }
}

// Per-insertion flags of one searcher: one 8-byte record per member (an
// epoch stamp with three flag bits, and the member's cached distance key), so
// starting an insertion costs O(1) instead of clearing c bytes twice, and a
// member's flags and key come with one memory access.
class MemberMarks {
 public:
  static constexpr std::uint32_t kInResult = 1;
  static constexpr std::uint32_t kExpanded = 2;
  static constexpr std::uint32_t kInV = 4;

  // stamp = epoch << kFlagBits | flags; a record whose epoch is not the
  // current one reads as unseen with no flag. `key` is valid once seen.
  struct Mark {
    std::uint32_t stamp;
    std::uint32_t key;
  };

  explicit MemberMarks(std::size_t c) : marks_(c) {}

  void next_epoch() {
    if (epoch_ == kLastEpoch) {
      marks_.clear_all();
      epoch_ = 0;
    }
    ++epoch_;
  }
  std::uint32_t fresh_stamp() const { return epoch_ << kFlagBits; }
  bool seen(const Mark& m) const { return m.stamp >> kFlagBits == epoch_; }
  Mark& operator[](std::uint32_t v) { return marks_[v]; }

 private:
  static constexpr int kFlagBits = 3;
  static constexpr std::uint32_t kLastEpoch = (1u << (32 - kFlagBits)) - 1;

  LargeArray<Mark> marks_;
  std::uint32_t epoch_ = 0;
};

// Working state of one cell. Every member owns one block of a flat array:
// its out-degree, then R + 1 neighbour slots (a list exceeds R by one entry
// only between a reverse edge and its prune), then the slots' distances to the
// member; a greedy search reads only the head of a block (degree and
// neighbours). Distances are symmetric bit for bit under every metric, so an
// edge's distance serves both directions.
//
// Insertions run in the pass's order, each on the graph its predecessors
// left. With several threads, the searches of the next few members run side
// by side on the graph as it stands, and are then committed in order: a
// search reads nothing but the out-lists of the members it expands, so one
// that expanded no member whose list an earlier commit of the batch changed
// is exactly the search the member would have run in turn; any other is run
// again. The graph is therefore the same for every thread count.
class CellBuilder {
 public:
  CellBuilder(const PalixBuildParams& params, const PointStore& store,
              std::span<const std::uint32_t> members)
      : params_(params), store_(store), members_(members), c_(members.size()),
        r_(std::min<std::size_t>(params.m_local, c_ - 1)),
        l_(std::min<std::size_t>(c_, params.beam_width)), slots_(r_ + 1),
        stride_(((1 + 2 * slots_) + 15) / 16 * 16), blocks_(c_ * stride_), changed_at_(c_, 0),
        own_(*this) {
    if (params.metric == kMetricCosine) {
      norms_.resize(c_);
      for (std::size_t j = 0; j < c_; ++j) {
        const auto v = store.vector(members[j]);
        norms_[j] = std::sqrt(palix_dot(v, v));
      }
    }
  }

  // The draws do not depend on distances: a list is drawn whole, then its
  // distances are computed side by side.
  void random_initial_lists(ConstructionRng& rng) {
    std::vector<Scored> fresh;
    std::vector<float> fresh_d;
    for (std::size_t j = 0; j < c_; ++j) {
      const auto self = static_cast<std::uint32_t>(j);
      std::uint32_t* b = block(self);
      std::uint32_t* pts = b + 1;
      std::uint32_t n = 0;
      while (n < r_) {
        const auto draw = static_cast<std::uint32_t>(rng.uniform_index64(c_));
        if (draw == j || std::find(pts, pts + n, draw) != pts + n) continue;
        pts[n++] = draw;
      }
      b[0] = n;
      fresh.clear();
      for (std::uint32_t i = 0; i < n; ++i) fresh.push_back({pts[i], 0.0f});
      fresh_d.resize(n);
      own_.distances_to(self, fresh.data(), n, fresh_d.data());
      for (std::uint32_t i = 0; i < n; ++i) set_entry(b, i, {pts[i], fresh_d[i]});
    }
  }

  void set_medoid(std::uint32_t medoid) { medoid_ = medoid; }

  void pass(ConstructionRng& rng, float alpha) {
    std::vector<std::uint32_t> order(c_);
    for (std::size_t i = 0; i < c_; ++i) order[i] = static_cast<std::uint32_t>(i);
    rng.shuffle(order);
    const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    if (threads < 2) {
      for (const std::uint32_t p : order) {
        own_.greedy_search(p, found_);
        choose(p, alpha, found_, own_, kept_);
        commit(p, alpha, kept_, false);
      }
      return;
    }
    const std::size_t batch = threads * kSearchesPerThread;
    std::vector<std::vector<Scored>> found(batch);
    std::vector<std::vector<Scored>> chosen(batch);
    std::vector<std::vector<Scored>> logs(batch);
    for (std::size_t at = 0; at < c_; at += batch) {
      const std::size_t m = std::min(batch, c_ - at);
      const std::uint32_t before = commits_;
      // Each search is followed by its member's prune on the graph as it
      // stands; the commit keeps that choice when neither the search nor the
      // member's own out-list was touched by an earlier commit of the batch.
      tbb::parallel_for(std::size_t{0}, m, [&](std::size_t i) {
        Searcher& s = searchers_.local();
        s.greedy_search(order[at + i], found[i], &logs[i]);
        choose(order[at + i], alpha, found[i], s, chosen[i]);
      });
      for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t p = order[at + i];
        if (i > 0 && !unchanged_since(found[i], before)) {
          // Run again on the graph as it now stands; most of its distances
          // are the first run's. The first run's choice stands when the run
          // again expands the same members in the same order.
          own_.remember(logs[i]);
          again_.swap(found[i]);
          own_.greedy_search(p, found[i], nullptr, true);
          if (!same_points(again_, found[i]) || changed_at_[p] > before) {
            choose(p, alpha, found[i], own_, chosen[i]);
          }
        } else if (changed_at_[p] > before) {
          choose(p, alpha, found[i], own_, chosen[i]);
        }
        commit(p, alpha, chosen[i], true);
      }
    }
  }

  // Each member's row: its out-list and its chain neighbours (the members
  // before and after it in id order), ascending, each once. The last use of
  // the builder: the lists' memory goes back as the rows are written, so the
  // cell's edges are not held twice.
  void emit(LocalGraphEdges& out) {
    std::size_t total = 2 * (c_ - 1);
    for (std::size_t j = 0; j < c_; ++j) total += block(static_cast<std::uint32_t>(j))[0];
    out.sources.assign(members_.begin(), members_.end());
    out.offsets.reserve(c_ + 1);
    out.targets.reserve(total);
    out.offsets.push_back(0);
    for (std::size_t j = 0; j < c_; ++j) {
      const std::uint32_t* b = block(static_cast<std::uint32_t>(j));
      const auto from = out.targets.end() - out.targets.begin();
      for (std::uint32_t i = 0; i < b[0]; ++i) out.targets.push_back(members_[b[1 + i]]);
      if (j > 0) out.targets.push_back(members_[j - 1]);
      if (j + 1 < c_) out.targets.push_back(members_[j + 1]);
      const auto row = out.targets.begin() + from;
      std::sort(row, out.targets.end());
      out.targets.erase(std::unique(row, out.targets.end()), out.targets.end());
      out.offsets.push_back(static_cast<std::uint32_t>(out.targets.size()));
      blocks_.release_before((j + 1) * stride_);
    }
  }

 private:
  // Searches run ahead per thread in one batch. Each commit changes about
  // R + 1 out-lists, so a search later in a larger batch is run again more
  // often (about one in eight with one per thread and eight threads, two in
  // five with four). A search run again takes its distances from its first
  // run and almost always expands the same members, so it costs its walk
  // alone, but that walk is serial: one per thread wastes the least.
  static constexpr std::size_t kSearchesPerThread = 1;

  using Mark = MemberMarks::Mark;

  // The scratch of one thread's greedy searches.
  class Searcher {
   public:
    explicit Searcher(const CellBuilder& cell) : cell_(cell), marks_(cell.c_) {}

    MemberMarks& marks() { return marks_; }

    // Keeps the distances of a logged search for the next use_known search.
    void remember(std::span<const Scored> log) {
      if (!known_) known_ = std::make_unique<MemberMarks>(cell_.c_);
      known_->next_epoch();
      const std::uint32_t stamp = known_->fresh_stamp();
      for (const Scored& e : log) (*known_)[e.point] = {stamp, distance_key(e.distance)};
    }
    std::vector<Scored>& scored() { return scored_; }
    std::vector<Scored>& pruned() { return pruned_; }

    // The robust prune of `scored` (scored against one member) into `kept`.
    void prune(std::vector<Scored>& scored, float alpha, std::vector<Scored>& kept) {
      const auto between = [this](std::uint32_t x, const Scored* s, std::size_t m, float* out) {
        distances_to(x, s, m, out);
      };
      prune_scored(scored, cell_.params_.metric, alpha, cell_.r_, between, kept);
    }

    // Distances of local member x to the m members s[i].point.
    void distances_to(std::uint32_t x, const Scored* s, std::size_t m, float* out) {
      if (cell_.params_.metric == kMetricCosine) {
        // cosine_distance's own dot and norms, the norms taken from the cache.
        const auto a = cell_.store_.vector(cell_.members_[x]);
        for (std::size_t i = 0; i < m; ++i) {
          out[i] = cosine_distance_with_norms(a, cell_.norms_[x],
                                              cell_.store_.vector(cell_.members_[s[i].point]),
                                              cell_.norms_[s[i].point]);
        }
        return;
      }
      ids_.resize(m);
      for (std::size_t i = 0; i < m; ++i) ids_[i] = cell_.members_[s[i].point];
      metric_distances(cell_.store_, cell_.params_.metric, cell_.members_[x], ids_, out);
    }

    // Greedy beam search for p from the medoid: the expanded members in
    // expansion order, each with its distance to p.
    //
    // The result list is kept as an array sorted by (key, local index), at
    // most L long: a new pair goes in at its place and pushes out the largest
    // pair when the list is over L. The next member expanded is always the
    // smallest pair of the list not expanded yet, found from a cursor below
    // which every pair is expanded. This is the candidate-heap formulation
    // exactly: that heap holds every pair ever placed in the list, pops the
    // smallest and skips pairs no longer in the list or already expanded, so
    // the member it expands is the same, in the same order.
    //
    // `log`, when given, receives every member scored, with its distance; a
    // search run again after `remember(log)` takes the distances it lists
    // from there instead of computing them (a distance depends on the two
    // vectors only, so the search is the same bit for bit).
    void greedy_search(std::uint32_t p, std::vector<Scored>& expanded,
                       std::vector<Scored>* log = nullptr, bool use_known = false) {
      constexpr std::uint32_t kInResult = MemberMarks::kInResult;
      constexpr std::uint32_t kExpanded = MemberMarks::kExpanded;
      marks_.next_epoch();
      const std::uint32_t fresh_stamp = marks_.fresh_stamp();
      expanded.clear();
      results_.clear();
      const std::uint32_t medoid = cell_.medoid_;
      const std::uint32_t k0 = distance_key(cell_.distance(p, medoid));
      if (log != nullptr) log->clear();
      marks_[medoid] = {fresh_stamp | kInResult, k0};
      results_.push_back(pack(k0, medoid));
      std::size_t cursor = 0;
      for (;;) {
        while (cursor < results_.size() &&
               (marks_[unpack_index(results_[cursor])].stamp & kExpanded) != 0) {
          ++cursor;
        }
        if (cursor == results_.size()) break;
        const std::uint32_t u = unpack_index(results_[cursor]);
        marks_[u].stamp |= kExpanded;
        expanded.push_back({u, distance_from_key(marks_[u].key)});
        // The pair after u is expanded next unless u's neighbours bring a
        // closer one: fetch its list while u's are scored.
        if (cursor + 1 < results_.size()) {
          cell_.prefetch_block(unpack_index(results_[cursor + 1]));
        }
        const std::uint32_t* b = cell_.block(u);
        const std::uint32_t n = b[0];
        const std::uint32_t* pts = b + 1;
        // A member not seen yet in this insertion is neither expanded nor in
        // the result list, so the walk below scores it: score all of them
        // first, side by side.
        fresh_.clear();
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::uint32_t v = pts[i];
          Mark& m = marks_[v];
          if (marks_.seen(m)) continue;
          m.stamp = fresh_stamp;
          if (use_known) {
            const Mark& k = (*known_)[v];
            if (known_->seen(k)) {
              m.key = k.key;
              continue;
            }
          }
          fresh_.push_back({v, 0.0f});
          cell_.prefetch_vector(v);
        }
        fresh_d_.resize(fresh_.size());
        distances_to(p, fresh_.data(), fresh_.size(), fresh_d_.data());
        for (std::size_t i = 0; i < fresh_.size(); ++i) {
          marks_[fresh_[i].point].key = distance_key(fresh_d_[i]);
          if (log != nullptr) log->push_back({fresh_[i].point, fresh_d_[i]});
        }
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::uint32_t v = pts[i];
          Mark& m = marks_[v];
          if ((m.stamp & (kInResult | kExpanded)) != 0) continue;
          const std::uint64_t item = pack(m.key, v);
          // A pair that would be the largest of a full list is pushed out at once.
          if (results_.size() >= cell_.l_ && item > results_.back()) continue;
          m.stamp |= kInResult;
          const auto at = std::lower_bound(results_.begin(), results_.end(), item);
          cursor = std::min<std::size_t>(cursor, static_cast<std::size_t>(at - results_.begin()));
          results_.insert(at, item);
          if (results_.size() > cell_.l_) {
            marks_[unpack_index(results_.back())].stamp &= ~kInResult;
            results_.pop_back();
          }
        }
      }
    }

   private:
    // (key, local index) packed so that integer order is pair order.
    static std::uint64_t pack(std::uint32_t key, std::uint32_t index) {
      return static_cast<std::uint64_t>(key) << 32 | index;
    }
    static std::uint32_t unpack_index(std::uint64_t item) {
      return static_cast<std::uint32_t>(item);
    }

    const CellBuilder& cell_;
    MemberMarks marks_;
    std::vector<std::uint64_t> results_;  // (key, local index) packed, ascending
    std::vector<Scored> fresh_;
    std::vector<float> fresh_d_;
    std::vector<std::uint32_t> ids_;
    std::vector<Scored> scored_;
    std::vector<Scored> pruned_;
    std::unique_ptr<MemberMarks> known_;  // distances of a logged search, by member
  };

  const std::uint32_t* block(std::uint32_t j) const { return blocks_.data() + j * stride_; }
  std::uint32_t* block(std::uint32_t j) { return blocks_.data() + j * stride_; }
  Scored entry(const std::uint32_t* b, std::uint32_t i) const {
    return {b[1 + i], __builtin_bit_cast(float, b[1 + slots_ + i])};
  }
  void set_entry(std::uint32_t* b, std::uint32_t i, Scored e) const {
    b[1 + i] = e.point;
    b[1 + slots_ + i] = __builtin_bit_cast(std::uint32_t, e.distance);
  }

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

  // The head of v's block: its degree and neighbours.
  void prefetch_block(std::uint32_t v) const {
    const char* b = reinterpret_cast<const char*>(blocks_.data() + v * stride_);
    const std::size_t bytes = (1 + slots_) * sizeof(std::uint32_t);
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(b + off);
  }

  static bool same_points(std::span<const Scored> a, std::span<const Scored> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Scored& x, const Scored& y) { return x.point == y.point; });
  }

  // Whether no commit after the first `before` changed the out-list of a
  // member the search expanded.
  bool unchanged_since(std::span<const Scored> expanded, std::uint32_t before) const {
    for (const Scored& e : expanded) {
      if (changed_at_[e.point] > before) return false;
    }
    return true;
  }

  // p's new out-list from its search's expanded list and its current
  // out-list, with the scratch of searcher s; reads the graph only.
  void choose(std::uint32_t p, float alpha, std::span<const Scored> expanded, Searcher& s,
              std::vector<Scored>& kept) const {
    MemberMarks& marks = s.marks();
    marks.next_epoch();
    const std::uint32_t in_v = marks.fresh_stamp() | MemberMarks::kInV;
    // V: the expanded list, then p's current out-list entries not yet in V.
    std::vector<Scored>& scored = s.scored();
    scored.clear();
    for (const Scored& x : expanded) {
      marks[x.point].stamp = in_v;
      if (x.point != p) scored.push_back(x);
    }
    const std::uint32_t* own = block(p);
    for (std::uint32_t i = 0; i < own[0]; ++i) {
      const Scored e = entry(own, i);
      Mark& m = marks[e.point];
      if (marks.seen(m)) continue;
      m.stamp = in_v;
      scored.push_back(e);
    }
    s.prune(scored, alpha, kept);
  }

  // Commits p's out-list `kept`, then the reverse edges: each chosen member
  // gains p and, when over R, is pruned. Those members are distinct and each
  // prune reads only its own member's list and the vectors, so with
  // `parallel` the prunes run side by side, each with the bits it has alone.
  void commit(std::uint32_t p, float alpha, std::span<const Scored> kept, bool parallel) {
    const std::uint32_t commit = ++commits_;
    std::uint32_t* own = block(p);
    own[0] = static_cast<std::uint32_t>(kept.size());
    for (std::uint32_t i = 0; i < own[0]; ++i) set_entry(own, i, kept[i]);
    changed_at_[p] = commit;
    overfull_.clear();
    for (const Scored& e : kept) {
      std::uint32_t* list = block(e.point);
      std::uint32_t& n = list[0];
      if (std::find(list + 1, list + 1 + n, p) == list + 1 + n) {
        set_entry(list, n++, {p, e.distance});
        changed_at_[e.point] = commit;
      }
      if (n > r_) overfull_.push_back(e.point);
    }
    const auto reprune = [this, alpha](std::uint32_t member, Searcher& s) {
      std::uint32_t* list = block(member);
      std::uint32_t& n = list[0];
      std::vector<Scored>& scored = s.scored();
      scored.clear();
      for (std::uint32_t i = 0; i < n; ++i) scored.push_back(entry(list, i));
      std::vector<Scored>& pruned = s.pruned();
      s.prune(scored, alpha, pruned);
      n = static_cast<std::uint32_t>(pruned.size());
      for (std::uint32_t i = 0; i < n; ++i) set_entry(list, i, pruned[i]);
    };
    if (!parallel || overfull_.size() < 2) {
      for (const std::uint32_t member : overfull_) reprune(member, own_);
      return;
    }
    tbb::parallel_for(std::size_t{0}, overfull_.size(), [&](std::size_t i) {
      reprune(overfull_[i], searchers_.local());
    });
  }

  const PalixBuildParams& params_;
  const PointStore& store_;
  std::span<const std::uint32_t> members_;
  std::size_t c_;
  std::size_t r_;
  std::size_t l_;
  std::size_t slots_;
  std::size_t stride_;  // u32 words per block, a whole number of cache lines
  std::uint32_t medoid_ = 0;
  LargeArray<std::uint32_t> blocks_;
  // Under cosine, each member's norm as cosine_distance takes it (the square
  // root of its dot with itself), so a distance costs one dot, not three.
  std::vector<double> norms_;
  // The commit (counted from 1) that last changed each member's out-list.
  std::vector<std::uint32_t> changed_at_;
  std::uint32_t commits_ = 0;
  Searcher own_;  // the committing thread's
  tbb::enumerable_thread_specific<Searcher> searchers_{[this] { return Searcher(*this); }};
  std::vector<Scored> found_;
  std::vector<Scored> kept_;
  std::vector<Scored> again_;  // a search's first run, while it runs again
  std::vector<std::uint32_t> overfull_;  // the commit's members over R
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
  std::vector<std::uint32_t> ids;
  const auto between = [&](std::uint32_t x, const Scored* s, std::size_t m, float* out) {
    ids.resize(m);
    for (std::size_t i = 0; i < m; ++i) ids[i] = members[s[i].point];
    metric_distances(store, metric, members[x], ids, out);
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
    out.sources.assign(members.begin(), members.end());
    out.offsets.reserve(c + 1);
    out.targets.reserve(c * (c - 1));
    out.offsets.push_back(0);
    for (std::size_t i = 0; i < c; ++i) {
      for (std::size_t j = 0; j < c; ++j) {
        if (j != i) out.targets.push_back(members[j]);
      }
      out.offsets.push_back(static_cast<std::uint32_t>(out.targets.size()));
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
