#include "ann/local_graph.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "ann/build_params.h"
#include "ann/construction_rng.h"
#include "ann/distance.h"
#include "ann/medoids.h"
#include "ann/partition.h"
#include "ann/point_store.h"
#include "common/internal_error.h"
#include "common/large_array.h"
#include "common/pool_handoff.h"
#include "common/prefetch.h"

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

// What a search ahead keeps besides its result, so that the committing
// thread can tell whether it still stands and, when not, run it again from
// the last state before the first step that changed: for every step, the
// last pair of the result list at its end (0 while the list is not full);
// every few steps, the result list at the step's start and how much of the
// search's log was written by then.
struct SearchTrail {
  struct Checkpoint {
    std::uint32_t step;
    std::uint32_t log_size;
    std::uint32_t results_at;  // in `saved`
    std::uint32_t results_size;
  };
  static constexpr std::size_t kCheckpointSteps = 8;

  void clear() {
    backs.clear();
    checkpoints.clear();
    saved.clear();
  }

  std::vector<std::uint64_t> backs;
  std::vector<Checkpoint> checkpoints;
  std::vector<std::uint64_t> saved;
};

// The prunes a commit of one member would make in the lists of the members
// it chose, made ahead on the lists as a searching thread saw them: for each
// chosen member whose list would grow past R, its pruned list. The commit
// takes one only while no commit since the search began has changed that
// list, so it is the prune the commit would make.
class ReversePrunes {
 public:
  void clear() {
    made_.clear();
    lists_.clear();
  }
  void add(std::uint32_t member, std::span<const Scored> pruned) {
    made_.push_back({member, static_cast<std::uint32_t>(lists_.size()),
                     static_cast<std::uint32_t>(pruned.size())});
    lists_.insert(lists_.end(), pruned.begin(), pruned.end());
  }
  // The list made for `member`, if any; looked up in the order they were
  // made, from `cursor` on, as a commit asks in that order when its choice
  // stands.
  std::optional<std::span<const Scored>> find(std::uint32_t member, std::size_t& cursor) const {
    for (std::size_t i = 0; i < made_.size(); ++i) {
      const std::size_t at = (cursor + i) % made_.size();
      if (made_[at].member != member) continue;
      cursor = at + 1;
      return std::span(lists_).subspan(made_[at].at, made_[at].size);
    }
    return std::nullopt;
  }

 private:
  struct Made {
    std::uint32_t member;  // local index
    std::uint32_t at;      // its list in lists_
    std::uint32_t size;
  };
  std::vector<Made> made_;
  std::vector<Scored> lists_;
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
//
// `certified(x)` tells the candidates known not to dominate one another: the
// output of an earlier prune of p's list with the same factor, in its order
// among the candidates. A certified point is then checked only against the
// kept points that are not: whether any kept point dominates it is the same.
template <class Distances, class Certified>
void prune_scored(std::vector<Scored>& scored, std::uint8_t metric, float alpha, std::size_t r,
                  Distances&& between, Certified&& certified, std::vector<Scored>& kept,
                  std::vector<Scored>& kept_uncertified) {
  constexpr std::size_t kStep = 4;
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return distance_key(a.distance) < distance_key(b.distance);
  });
  const double f = metric == kMetricInner
                       ? static_cast<double>(alpha)
                       : static_cast<double>(alpha) * static_cast<double>(alpha);
  kept.clear();
  kept_uncertified.clear();
  for (std::size_t i = 0; i < scored.size() && kept.size() < r; ++i) {
    if (i > 0 && scored[i].point == scored[i - 1].point) continue;
    const double dpx = scored[i].distance;
    const bool known = certified(scored[i].point);
    const std::vector<Scored>& against = known ? kept_uncertified : kept;
    bool dominated = false;
    float d[kStep];
    for (std::size_t at = 0; at < against.size() && !dominated; at += kStep) {
      const std::size_t m = std::min(kStep, against.size() - at);
      between(scored[i].point, against.data() + at, m, d);
      for (std::size_t j = 0; j < m; ++j) {
        if (dpx >= static_cast<double>(d[j]) * f) {
          dominated = true;
          break;
        }
      }
    }
    if (dominated) continue;
    kept.push_back(scored[i]);
    if (!known) kept_uncertified.push_back(scored[i]);
  }
}

// Per-insertion marks of one searcher: one 16-bit stamp per member, an
// epoch with an `expanded` flag, so that starting an insertion costs O(1)
// instead of clearing c entries, and the marks of a whole cell stay in the
// core's nearer caches beside the lists and vectors a search reads.
class MemberMarks {
 public:
  using Stamp = std::uint16_t;
  static constexpr Stamp kExpanded = 1;

  explicit MemberMarks(std::size_t c) : marks_(c) {}

  void next_epoch() {
    if (epoch_ == kLastEpoch) {
      marks_.clear_all();
      epoch_ = 0;
    }
    ++epoch_;
  }
  // A stamp whose epoch is not the current one reads as unseen, no flag set.
  Stamp fresh_stamp() const { return static_cast<Stamp>(epoch_ << kFlagBits); }
  bool seen(Stamp m) const { return m >> kFlagBits == epoch_; }
  Stamp& operator[](std::uint32_t v) { return marks_[v]; }

 private:
  static constexpr int kFlagBits = 1;
  static constexpr std::uint32_t kLastEpoch = (1u << (16 - kFlagBits)) - 1;

  LargeArray<Stamp> marks_;
  std::uint32_t epoch_ = 0;
};

// The distance keys of the members one logged search scored, by member, for
// the run of it again (epoch-stamped like MemberMarks).
class KnownKeys {
 public:
  explicit KnownKeys(std::size_t c) : entries_(c) {}

  void remember(std::span<const Scored> log);
  bool find(std::uint32_t v, std::uint32_t& key) const {
    const Entry& e = entries_[v];
    if (e.epoch != epoch_) return false;
    key = e.key;
    return true;
  }

 private:
  struct Entry {
    std::uint32_t epoch;
    std::uint32_t key;
  };
  LargeArray<Entry> entries_;
  std::uint32_t epoch_ = 0;
};

void KnownKeys::remember(std::span<const Scored> log) {
  if (epoch_ == ~std::uint32_t{0}) {
    entries_.clear_all();
    epoch_ = 0;
  }
  ++epoch_;
  for (const Scored& e : log) entries_[e.point] = {epoch_, distance_key(e.distance)};
}

// Working state of one cell. Every member owns one block of a flat array,
// packed without padding: its out-degree, then R + 1 neighbour slots (a list
// exceeds R by one entry only between a reverse edge and its prune). The
// entries' distances are kept apart from the blocks, which the searches read
// alone (list_distances_): a prune of a full list, which a reverse edge makes
// at almost every commit in high dimension, takes them from there and
// compares only the pairs no earlier prune has compared.
//
// Insertions run in the pass's order, each on the graph its predecessors
// left. With several threads, one thread (the pass's own) commits the
// insertions in order while the others search, choose the out-lists of, and
// prune the lists gaining reverse edges from (ReversePrunes), the next few
// members on the graph as it stands when they begin. A search
// reads nothing but the out-lists of the members it expands, and a choice
// reads the member's own list besides, so a search that no commit since its
// start could have turned (first_stale_step) is the one the member would
// have run in turn, and likewise a choice; any other is made again by the
// committing thread, the search from its last state before the first step
// that may go otherwise. A search ahead that is late (its thread held up) is
// not waited for: the committing thread inserts that member itself. The
// graph is therefore the same for every thread count.
//
// Hand-off between the threads: only the committing thread writes the lists
// (their distances and certified counts too), the change records
// (`changed_at_`, `rebuilt_at_`, `last_append_`, `appends_`) and `commits_`,
// and it alone reads the change records. After
// each commit it stores the number of positions committed with release; a
// searching thread loads it with acquire before it claims a position and
// again before it begins, so every list write of those commits is visible to
// its search. Writes of later commits may be seen in part: every list word
// is therefore stored and loaded as a relaxed atomic (a plain move on x86), a
// search copies each list it expands once, so that it works on one list, and
// a torn list only ever holds valid member indexes and a degree of at most
// R + 1. Such a search is never trusted: the commit that changed the list
// recorded it after the search's start, which the committing thread checks.
// A slot of the window is filled by the thread that claimed its position
// while it holds the slot's lock (acquire / release), and published by a
// release store of the position + 1 to `ready`, which the committing thread
// loads with acquire before it reads the slot; nothing writes the slot again
// until that position is committed, since a position a window ahead is
// claimed only once the committed count (acquire) passes the slot's
// previous position, and a thread whose position was taken over finds it
// committed under the lock and leaves the slot alone.
class CellBuilder {
 public:
  CellBuilder(const PalixBuildParams& params, const PointStore& store,
              std::span<const std::uint32_t> members)
      : params_(params), store_(store), members_(members), c_(members.size()),
        r_(std::min<std::size_t>(params.m_local, c_ - 1)),
        l_(std::min<std::size_t>(c_, params.beam_width)), slots_(r_ + 1),
        stride_(1 + slots_), blocks_(c_ * stride_), list_distances_(c_ * slots_),
        certified_(c_, kUnscored), changed_at_(c_, 0),
        rebuilt_at_(c_, 0), last_append_(c_, 0),
        own_(*this, false) {
    if (params.metric == kMetricCosine) {
      norms_.resize(c_);
      for (std::size_t j = 0; j < c_; ++j) {
        const auto v = store.vector(members[j]);
        norms_[j] = std::sqrt(palix_dot(v, v));
      }
    }
  }

  void random_initial_lists(ConstructionRng& rng) {
    for (std::size_t j = 0; j < c_; ++j) {
      std::uint32_t* b = block(static_cast<std::uint32_t>(j));
      std::uint32_t* pts = b + 1;
      std::uint32_t n = 0;
      while (n < r_) {
        const auto draw = static_cast<std::uint32_t>(rng.uniform_index64(c_));
        if (draw == j || std::find(pts, pts + n, draw) != pts + n) continue;
        pts[n++] = draw;
      }
      set_degree(b, n);
    }
  }

  void set_medoid(std::uint32_t medoid) { medoid_ = medoid; }

  // A pass polls `stop` before each insertion and, once it is set, ends
  // with the lists as they stand.
  void stop_when(const BuildStop* stop) { stop_ = stop; }

  void pass(ConstructionRng& rng, float alpha) {
    if (stop_requested(stop_)) return;
    // A prune with another factor keeps other points: what one certified
    // says nothing of the next.
    if (alpha != certified_alpha_) {
      for (std::uint32_t& n : certified_) {
        if (n != kUnscored) n = 0;
      }
      certified_alpha_ = alpha;
    }
    std::vector<std::uint32_t> order(c_);
    for (std::size_t i = 0; i < c_; ++i) order[i] = static_cast<std::uint32_t>(i);
    rng.shuffle(order);
    const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    if (threads < 2) {
      for (const std::uint32_t p : order) {
        if (stop_requested(stop_)) return;
        insert_here(p, alpha);
      }
      return;
    }
    Pipeline line(order, alpha, threads * kAheadPerThread, commits_);
    reserve_appends(line.slots.size());
    // Searching threads never wait on a task, so one that no thread takes up
    // before the pass ends is run by the wait below and finds nothing to do.
    tbb::task_group searchers;
    PoolHandoff handoff;
    for (std::size_t t = 1; t < threads; ++t) {
      searchers.run(handoff.hand([this, &line] {
        search_ahead(line);
      }));
    }
    try {
      commit_in_order(line);
    } catch (...) {
      line.stop();
      searchers.wait();
      throw;
    }
    searchers.wait();
    handoff.joined();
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
  // Positions searched ahead of the commits, at most this many per thread.
  // A search begun further ahead is made stale by more commits, and a stale
  // search is run again on the committing thread, alone; one per thread
  // leaves the searching threads waiting on the commits.
  static constexpr std::size_t kAheadPerThread = 2;
  // Pause rounds a thread spins before it sleeps on a wait.
  static constexpr unsigned kSpins = 256;
  static constexpr std::uint32_t kUnscored = ~std::uint32_t{0};

  using Stamp = MemberMarks::Stamp;

  // The scratch of one thread's greedy searches.
  class Searcher {
   public:
    // `ahead`: searches run beside the commits, so each list is copied as
    // it is read (see the hand-off above); the committing thread reads the
    // lists in place.
    Searcher(const CellBuilder& cell, bool ahead)
        : cell_(cell), marks_(cell.c_), list_(ahead ? cell.slots_ : 0) {}

    MemberMarks& marks() { return marks_; }

    // Keeps the distances of a logged search for the next use_known search.
    void remember(std::span<const Scored> log) {
      if (!known_) known_ = std::make_unique<KnownKeys>(cell_.c_);
      known_->remember(log);
    }
    std::vector<Scored>& scored() { return scored_; }
    std::vector<Scored>& pruned() { return pruned_; }

    // The robust prune of `scored` (scored against one member) into `kept`;
    // with `marked`, the members stamped in this searcher's marks are the
    // certified ones (see prune_scored).
    void prune(std::vector<Scored>& scored, float alpha, std::vector<Scored>& kept,
               bool marked = false) {
      const auto between = [this](std::uint32_t x, const Scored* s, std::size_t m, float* out) {
        distances_to(x, s, m, out);
      };
      const auto certified = [this, marked](std::uint32_t x) {
        return marked && marks_.seen(marks_[x]);
      };
      prune_scored(scored, cell_.params_.metric, alpha, cell_.r_, between, certified, kept,
                   uncertified_);
    }

    // Sets each entry's distance to local member x.
    void score(std::uint32_t x, std::span<Scored> entries) {
      distances_.resize(entries.size());
      distances_to(x, entries.data(), entries.size(), distances_.data());
      for (std::size_t i = 0; i < entries.size(); ++i) entries[i].distance = distances_[i];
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
    //
    // `trail`, when given (with `log`), receives what resume needs.
    void greedy_search(std::uint32_t p, std::vector<Scored>& expanded,
                       std::vector<Scored>* log = nullptr, bool use_known = false,
                       SearchTrail* trail = nullptr) {
      marks_.next_epoch();
      expanded.clear();
      results_.clear();
      const std::uint32_t medoid = cell_.medoid_;
      const std::uint32_t k0 = distance_key(cell_.distance(p, medoid));
      if (log != nullptr) log->clear();
      if (trail != nullptr) trail->clear();
      marks_[medoid] = marks_.fresh_stamp();
      results_.push_back(pack(k0, medoid));
      walk(p, expanded, log, use_known, trail);
    }

    // The search `first` (logged with `log` and `trail`, and remembered)
    // run again from its last checkpoint at or before step `from`, on the
    // graph as it stands. The walk from there is the one a search from the
    // start would make: the steps before `from` read lists that still lead
    // them the same way (first_stale_step), and the members they passed
    // over stay passed over.
    void resume(std::uint32_t p, std::span<const Scored> first, std::span<const Scored> log,
                const SearchTrail& trail, std::size_t from, std::vector<Scored>& expanded) {
      const auto after = std::upper_bound(
          trail.checkpoints.begin(), trail.checkpoints.end(), from,
          [](std::size_t step, const SearchTrail::Checkpoint& c) { return step < c.step; });
      if (after == trail.checkpoints.begin()) {
        greedy_search(p, expanded, nullptr, true);
        return;
      }
      const SearchTrail::Checkpoint& c = *(after - 1);
      marks_.next_epoch();
      const Stamp stamp = marks_.fresh_stamp();
      for (const Scored& e : log.first(c.log_size)) marks_[e.point] = stamp;
      expanded.assign(first.begin(), first.begin() + c.step);
      for (const Scored& e : expanded) marks_[e.point] = stamp | MemberMarks::kExpanded;
      results_.assign(trail.saved.begin() + c.results_at,
                      trail.saved.begin() + c.results_at + c.results_size);
      walk(p, expanded, nullptr, true, nullptr);
    }

   private:
    // The search's steps from the result list and marks as they stand.
    void walk(std::uint32_t p, std::vector<Scored>& expanded, std::vector<Scored>* log,
              bool use_known, SearchTrail* trail) {
      constexpr Stamp kExpanded = MemberMarks::kExpanded;
      const Stamp fresh_stamp = marks_.fresh_stamp();
      std::size_t cursor = 0;
      for (;;) {
        if (trail != nullptr && !expanded.empty() &&
            expanded.size() % SearchTrail::kCheckpointSteps == 0) {
          trail->checkpoints.push_back({static_cast<std::uint32_t>(expanded.size()),
                                        static_cast<std::uint32_t>(log->size()),
                                        static_cast<std::uint32_t>(trail->saved.size()),
                                        static_cast<std::uint32_t>(results_.size())});
          trail->saved.insert(trail->saved.end(), results_.begin(), results_.end());
        }
        while (cursor < results_.size() &&
               (marks_[unpack_index(results_[cursor])] & kExpanded) != 0) {
          ++cursor;
        }
        if (cursor == results_.size()) break;
        const std::uint32_t u = unpack_index(results_[cursor]);
        marks_[u] |= kExpanded;
        expanded.push_back({u, distance_from_key(unpack_key(results_[cursor]))});
        // The first pair after u not expanded yet is expanded next unless
        // u's neighbours bring a closer one: fetch its list while u's are
        // scored. (Pairs expanded before stay in the list, so the pair right
        // after u is often one of them.)
        std::uint64_t following = ~std::uint64_t{0};
        for (std::size_t j = cursor + 1; j < results_.size(); ++j) {
          if ((marks_[unpack_index(results_[j])] & kExpanded) == 0) {
            following = results_[j];
            cell_.prefetch_block(unpack_index(following));
            break;
          }
        }
        const std::uint32_t* pts = cell_.block(u) + 1;
        std::uint32_t n;
        if (list_.empty()) {
          n = cell_.degree(pts - 1);
        } else {
          n = cell_.copy_list(u, list_.data());
          pts = list_.data();
        }
        // Only a member not seen yet in this insertion can enter the result
        // list: one seen before is expanded, in the list, or was left out of
        // (or pushed out of) a full list as its largest pair, and the last
        // pair of a full list only ever gets smaller. Score the newcomers
        // side by side, then place them in list order.
        newcomers_.clear();
        fresh_.clear();
        fresh_at_.clear();
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::uint32_t v = pts[i];
          Stamp& m = marks_[v];
          if (marks_.seen(m)) continue;
          m = fresh_stamp;
          std::uint32_t key = 0;
          if (!use_known || !known_->find(v, key)) {
            fresh_at_.push_back(static_cast<std::uint32_t>(newcomers_.size()));
            fresh_.push_back({v, 0.0f});
            cell_.prefetch_vector(v);
          }
          newcomers_.push_back(pack(key, v));
        }
        fresh_d_.resize(fresh_.size());
        distances_to(p, fresh_.data(), fresh_.size(), fresh_d_.data());
        std::uint64_t closest = ~std::uint64_t{0};
        for (std::size_t i = 0; i < fresh_.size(); ++i) {
          std::uint64_t& item = newcomers_[fresh_at_[i]];
          item |= static_cast<std::uint64_t>(distance_key(fresh_d_[i])) << 32;
          closest = std::min(closest, item);
          if (log != nullptr) log->push_back({fresh_[i].point, fresh_d_[i]});
        }
        // The closest newcomer is expanded next when it goes before that
        // pair: fetch its list while the newcomers are placed.
        if (closest < following) cell_.prefetch_block(unpack_index(closest));
        for (const std::uint64_t item : newcomers_) {
          // A pair that would be the largest of a full list is left out at once.
          if (results_.size() >= cell_.l_ && item > results_.back()) continue;
          const auto at = std::lower_bound(results_.begin(), results_.end(), item);
          cursor = std::min<std::size_t>(cursor, static_cast<std::size_t>(at - results_.begin()));
          results_.insert(at, item);
          if (results_.size() > cell_.l_) results_.pop_back();
        }
        if (trail != nullptr) {
          trail->backs.push_back(results_.size() >= cell_.l_ ? results_.back() : 0);
        }
      }
    }

    // (key, local index) packed so that integer order is pair order.
    static std::uint64_t pack(std::uint32_t key, std::uint32_t index) {
      return static_cast<std::uint64_t>(key) << 32 | index;
    }
    static std::uint32_t unpack_index(std::uint64_t item) {
      return static_cast<std::uint32_t>(item);
    }
    static std::uint32_t unpack_key(std::uint64_t item) {
      return static_cast<std::uint32_t>(item >> 32);
    }

    const CellBuilder& cell_;
    MemberMarks marks_;
    std::vector<std::uint64_t> results_;  // (key, local index) packed, ascending
    std::vector<std::uint32_t> list_;     // the list being expanded, as read once (ahead)
    std::vector<std::uint64_t> newcomers_;  // (key, local index) packed, in list order
    std::vector<Scored> fresh_;             // the newcomers whose distances are computed
    std::vector<std::uint32_t> fresh_at_;   // their places in newcomers_
    std::vector<float> fresh_d_;
    std::vector<std::uint32_t> ids_;
    std::vector<Scored> scored_;
    std::vector<Scored> pruned_;
    std::vector<Scored> uncertified_;
    std::vector<float> distances_;
    std::unique_ptr<KnownKeys> known_;  // distances of a logged search, by member
  };

  const std::uint32_t* block(std::uint32_t j) const { return blocks_.data() + j * stride_; }
  std::uint32_t* block(std::uint32_t j) { return blocks_.data() + j * stride_; }
  // Every block word is read and written through these while searching
  // threads run (see the hand-off above).
  static std::uint32_t load_word(const std::uint32_t* w) {
    return std::atomic_ref(*const_cast<std::uint32_t*>(w)).load(std::memory_order_relaxed);
  }
  static void store_word(std::uint32_t* w, std::uint32_t v) {
    std::atomic_ref(*w).store(v, std::memory_order_relaxed);
  }
  std::uint32_t degree(const std::uint32_t* b) const {
    return std::min<std::uint32_t>(load_word(b), static_cast<std::uint32_t>(slots_));
  }
  void set_degree(std::uint32_t* b, std::uint32_t n) const { store_word(b, n); }
  std::uint32_t entry(const std::uint32_t* b, std::uint32_t i) const {
    return load_word(b + 1 + i);
  }
  void set_entry(std::uint32_t* b, std::uint32_t i, std::uint32_t point) const {
    store_word(b + 1 + i, point);
  }
  float list_distance(std::uint32_t member, std::uint32_t i) const {
    return std::bit_cast<float>(load_word(list_distances_.data() + member * slots_ + i));
  }
  void set_list_distance(std::uint32_t member, std::uint32_t i, float d) {
    store_word(list_distances_.data() + member * slots_ + i, std::bit_cast<std::uint32_t>(d));
  }

  // Copies v's neighbours into `out` (slots_ long); their count.
  std::uint32_t copy_list(std::uint32_t v, std::uint32_t* out) const {
    const std::uint32_t* b = block(v);
    const std::uint32_t n = degree(b);
    for (std::uint32_t i = 0; i < n; ++i) out[i] = load_word(b + 1 + i);
    return n;
  }

  float distance(std::uint32_t a, std::uint32_t b) const {
    return metric_distance(store_, params_.metric, members_[a], members_[b]);
  }

  void prefetch_vector(std::uint32_t v) const {
    const float* x = store_.vectors.data() + static_cast<std::size_t>(members_[v]) * store_.dim;
    prefetch_range(x, store_.dim * sizeof(float));
  }

  // v's block: its degree and neighbours.
  void prefetch_block(std::uint32_t v) const {
    prefetch_range(blocks_.data() + v * stride_, (1 + slots_) * sizeof(std::uint32_t));
  }

  static bool same_points(std::span<const Scored> a, std::span<const Scored> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Scored& x, const Scored& y) { return x.point == y.point; });
  }

  // The first step of p's search, run on the graph as the first `before`
  // commits left it, that may go otherwise on the graph as it stands (the
  // search's length when none may: the search stands). A list rebuilt
  // since (a new out-list, a prune) may change anything. A list that only
  // gained members at its end changes nothing when, at the end of the step
  // that expanded its member, the result list was full and each member gained
  // goes after its last pair (`backs`): the walk passes such a member over at
  // that step and at every later one, since the last pair of a full list
  // only ever gets smaller, so its being seen earlier changes no step.
  std::size_t first_stale_step(std::uint32_t p, std::span<const Scored> expanded,
                               std::span<const std::uint64_t> backs, std::uint32_t before) {
    for (std::size_t k = 0; k < expanded.size(); ++k) {
      const std::uint32_t u = expanded[k].point;
      if (changed_at_[u] <= before) continue;
      if (rebuilt_at_[u] > before || backs[k] == 0) return k;
      // The appends to u since `before`, newest first; the ring keeps every
      // append of the last window of commits, and one overwritten since is
      // told by its commit, later than the one it follows.
      std::uint32_t after = commits_ + 1;
      for (std::uint32_t a = last_append_[u];;) {
        const Append& e = appends_[a & (appends_.size() - 1)];
        if (e.commit <= before || e.commit >= after) break;
        const Scored gained{e.point, 0.0f};
        float d;
        own_.distances_to(p, &gained, 1, &d);
        if ((static_cast<std::uint64_t>(distance_key(d)) << 32 | e.point) <= backs[k]) {
          return k;
        }
        after = e.commit;
        a = e.previous;
      }
    }
    return expanded.size();
  }

  // p's new out-list from its search's expanded list and its current
  // out-list, with the scratch of searcher s; reads the graph only.
  void choose(std::uint32_t p, float alpha, std::span<const Scored> expanded, Searcher& s,
              std::vector<Scored>& kept) const {
    MemberMarks& marks = s.marks();
    marks.next_epoch();
    const Stamp in_v = marks.fresh_stamp();
    // V: the expanded list, then p's current out-list entries not yet in V.
    std::vector<Scored>& scored = s.scored();
    scored.clear();
    for (const Scored& x : expanded) {
      marks[x.point] = in_v;
      if (x.point != p) scored.push_back(x);
    }
    const std::size_t from_own = scored.size();
    const std::uint32_t* own = block(p);
    const std::uint32_t own_n = degree(own);
    for (std::uint32_t i = 0; i < own_n; ++i) {
      const std::uint32_t v = entry(own, i);
      Stamp& m = marks[v];
      if (marks.seen(m)) continue;
      m = in_v;
      scored.push_back({v, 0.0f});
    }
    s.score(p, std::span(scored).subspan(from_own));
    s.prune(scored, alpha, kept);
  }

  // Commits p's out-list `kept`, then the reverse edges: each chosen member
  // gains p and, when over R, is pruned, with the prune made ahead when its
  // list has not changed since commit `seen` (see ReversePrunes). Every
  // change is recorded for first_stale_step (additions only once a pass with
  // several threads has made room for them).
  void commit(std::uint32_t p, float alpha, std::span<const Scored> kept,
              const ReversePrunes* ahead = nullptr, std::uint32_t seen = 0) {
    const std::uint32_t commit = ++commits_;
    set_list(p, kept);
    changed_at_[p] = commit;
    rebuilt_at_[p] = commit;
    std::size_t cursor = 0;
    for (const Scored& e : kept) {
      std::uint32_t* list = block(e.point);
      std::uint32_t n = degree(list);
      bool has_p = false;
      for (std::uint32_t i = 0; i < n && !has_p; ++i) has_p = load_word(list + 1 + i) == p;
      if (has_p) continue;
      const bool as_seen = ahead != nullptr && changed_at_[e.point] <= seen;
      set_entry(list, n, p);
      set_list_distance(e.point, n, e.distance);
      set_degree(list, ++n);
      changed_at_[e.point] = commit;
      if (n > r_) {
        const auto made = as_seen ? ahead->find(e.point, cursor) : std::nullopt;
        if (made) {
          set_list(e.point, *made);
        } else {
          reprune(e.point, alpha);
        }
        rebuilt_at_[e.point] = commit;
      } else if (!appends_.empty()) {
        appends_[append_count_ & (appends_.size() - 1)] = {p, commit, last_append_[e.point]};
        last_append_[e.point] = append_count_++;
      }
    }
  }

  void reprune(std::uint32_t member, float alpha) {
    std::vector<Scored>& scored = own_.scored();
    const std::uint32_t certified = read_list(member, scored);
    std::vector<Scored>& pruned = own_.pruned();
    prune_list(member, certified, alpha, own_, scored, pruned);
    set_list(member, pruned);
  }

  // A new out-list of `member`, the output of a prune (so every entry
  // certified), with each entry's distance to it.
  void set_list(std::uint32_t member, std::span<const Scored> kept) {
    std::uint32_t* list = block(member);
    for (std::uint32_t i = 0; i < kept.size(); ++i) {
      set_entry(list, i, kept[i].point);
      set_list_distance(member, i, kept[i].distance);
    }
    set_degree(list, static_cast<std::uint32_t>(kept.size()));
    store_word(&certified_[member], static_cast<std::uint32_t>(kept.size()));
  }

  // member's list as it stands into `out`, with the kept distances (zero for
  // an initial list); its certified count, at most its length, or kUnscored.
  std::uint32_t read_list(std::uint32_t member, std::vector<Scored>& out) const {
    const std::uint32_t* list = block(member);
    const std::uint32_t certified = load_word(&certified_[member]);
    const std::uint32_t n = degree(list);
    out.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      out.push_back({entry(list, i), certified == kUnscored ? 0.0f : list_distance(member, i)});
    }
    return certified == kUnscored ? kUnscored : std::min(certified, n);
  }

  // The robust prune of member's list read by read_list (and the entries
  // appended to `scored` since), on searcher s's scratch: the distances an
  // initial list lacks are computed, and the certified entries marked.
  void prune_list(std::uint32_t member, std::uint32_t certified, float alpha, Searcher& s,
                  std::vector<Scored>& scored, std::vector<Scored>& out) const {
    if (certified == kUnscored) {
      s.score(member, scored);
      certified = 0;
    }
    MemberMarks& marks = s.marks();
    marks.next_epoch();
    const Stamp stamp = marks.fresh_stamp();
    for (std::uint32_t i = 0; i < certified; ++i) marks[scored[i].point] = stamp;
    s.prune(scored, alpha, out, true);
  }

  // The prunes that committing p with `chosen` would make, on the lists as
  // this thread sees them (the same steps as commit and reprune).
  void prune_reverse(std::uint32_t p, float alpha, std::span<const Scored> chosen, Searcher& s,
                     ReversePrunes& out) const {
    out.clear();
    std::vector<Scored>& scored = s.scored();
    std::vector<Scored>& pruned = s.pruned();
    for (const Scored& e : chosen) {
      const std::uint32_t certified = read_list(e.point, scored);
      const bool has_p = std::any_of(scored.begin(), scored.end(),
                                     [p](const Scored& x) { return x.point == p; });
      if (has_p || scored.size() < r_) continue;
      // The distance of p to e.point is that of e.point to p.
      scored.push_back({p, e.distance});
      prune_list(e.point, certified, alpha, s, scored, pruned);
      out.add(e.point, pruned);
    }
  }

  // Inserts p on the graph as it stands, every step on this thread.
  void insert_here(std::uint32_t p, float alpha) {
    own_.greedy_search(p, found_);
    choose(p, alpha, found_, own_, kept_);
    commit(p, alpha, kept_);
  }

  // The ring of appends holds those of a window of commits and more.
  void reserve_appends(std::size_t window) {
    std::size_t size = 1;
    while (size < (window + 1) * slots_) size *= 2;
    appends_.assign(size, Append{0, 0, 0});
  }

  // One position searched ahead of its commit. Its fields are written by the
  // thread that claimed the position, under `held`, then read and rewritten
  // by the committing thread once `ready` holds the position + 1.
  struct alignas(64) Ahead {
    void lock() {
      for (unsigned spins = 0; held.exchange(true, std::memory_order_acquire); ++spins) {
        if (spins < kSpins) {
          __builtin_ia32_pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
    void unlock() { held.store(false, std::memory_order_release); }

    std::atomic<std::uint32_t> ready{0};
    std::atomic<bool> held{false};  // by the searching thread that fills the slot
    std::uint32_t snapshot = 0;  // the commits visible when the search began
    bool failed = false;         // the searching thread could not allocate
    std::int64_t took_ns = 0;    // the search and choice, wall time
    std::vector<Scored> found;
    std::vector<Scored> chosen;
    std::vector<Scored> log;
    SearchTrail trail;
    ReversePrunes reverse;  // of `chosen`
  };

  // The shared state of one pass: positions are claimed in order (`next`),
  // fewer than `slots.size()` ahead of the commits (`committed`).
  struct Pipeline {
    Pipeline(std::span<const std::uint32_t> order, float alpha, std::size_t window,
             std::uint32_t base)
        : order(order), alpha(alpha), base(base), slots(window) {}
    Ahead& slot(std::size_t k) { return slots[k % slots.size()]; }
    // Ends the pass early: every searching thread returns, one waiting for
    // the window woken by the change of `committed`.
    void stop() {
      stopped.store(true, std::memory_order_relaxed);
      committed.store(~std::uint32_t{0}, std::memory_order_release);
      committed.notify_all();
    }

    std::span<const std::uint32_t> order;
    float alpha;
    std::uint32_t base;  // commits_ when the pass began
    std::vector<Ahead> slots;
    alignas(64) std::atomic<std::uint32_t> next{0};
    alignas(64) std::atomic<std::uint32_t> committed{0};
    std::atomic<bool> stopped{false};
  };

  // Spins a little, then sleeps until `a` no longer holds `old`.
  template <class T>
  static void wait_while(const std::atomic<T>& a, T old) {
    for (unsigned spins = 0; spins < kSpins; ++spins) {
      if (a.load(std::memory_order_acquire) != old) return;
      __builtin_ia32_pause();
    }
    a.wait(old, std::memory_order_acquire);
  }

  // A searching thread: claims the next position within the window and
  // searches it on the graph as it stands, until every position is claimed.
  void search_ahead(Pipeline& line) {
    Searcher& s = searchers_.local();
    for (;;) {
      if (line.stopped.load(std::memory_order_relaxed)) return;
      std::uint32_t k = line.next.load(std::memory_order_relaxed);
      if (k >= c_) return;
      const std::uint32_t done = line.committed.load(std::memory_order_acquire);
      if (k >= done + line.slots.size()) {
        wait_while(line.committed, done);
        continue;
      }
      if (!line.next.compare_exchange_weak(k, k + 1, std::memory_order_relaxed)) continue;
      Ahead& a = line.slot(k);
      // A searching thread held up while the committing thread took its
      // position over may still hold the slot; a position taken over is not
      // searched.
      a.lock();
      if (line.committed.load(std::memory_order_acquire) > k) {
        a.unlock();
        continue;
      }
      const auto start = std::chrono::steady_clock::now();
      a.snapshot = line.base + line.committed.load(std::memory_order_acquire);
      try {
        s.greedy_search(line.order[k], a.found, &a.log, false, &a.trail);
        choose(line.order[k], line.alpha, a.found, s, a.chosen);
        prune_reverse(line.order[k], line.alpha, a.chosen, s, a.reverse);
        a.failed = false;
      } catch (const std::bad_alloc&) {
        a.failed = true;  // the commit inserts it itself and meets the failure there
      }
      a.took_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
      a.ready.store(k + 1, std::memory_order_release);
      a.unlock();
    }
  }

  // Whether the search ahead of `position` (counted from 1) was published
  // before the committing thread has waited several times a search's
  // typical time: a searching thread held up that long (a loaded machine
  // runs other work on its core) is not waited for, as no commit can pass
  // it.
  static bool await_search(const Ahead& a, std::uint32_t position, std::int64_t typical_ns) {
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::nanoseconds(std::max<std::int64_t>(4 * typical_ns, 50'000));
    for (unsigned spins = 0;; ++spins) {
      if (a.ready.load(std::memory_order_acquire) == position) return true;
      if (spins < kSpins) {
        __builtin_ia32_pause();
        continue;
      }
      if (std::chrono::steady_clock::now() - start > limit) return false;
      std::this_thread::yield();
    }
  }

  // The committing thread: every position in order, from its search ahead
  // when one was published in time, else searched here.
  void commit_in_order(Pipeline& line) {
    const float alpha = line.alpha;
    std::int64_t typical_ns = 100'000;  // a search ahead's time, a running mean
    for (std::uint32_t k = 0; k < c_; ++k) {
      if (stop_requested(stop_)) {
        line.stop();
        return;
      }
      const std::uint32_t p = line.order[k];
      std::uint32_t unclaimed = k;
      Ahead& a = line.slot(k);
      if (line.next.compare_exchange_strong(unclaimed, k + 1, std::memory_order_relaxed) ||
          !await_search(a, k + 1, typical_ns)) {
        insert_here(p, alpha);
      } else {
        typical_ns += (a.took_ns - typical_ns) / 8;
        if (a.failed) {
          insert_here(p, alpha);
        } else {
          const std::uint32_t before = a.snapshot;
          const std::size_t stale = first_stale_step(p, a.found, a.trail.backs, before);
          if (stale < a.found.size()) {
            // Run again on the graph as it now stands; most of its distances
            // are the first run's. The first run's choice stands when the run
            // again expands the same members in the same order.
            own_.remember(a.log);
            again_.swap(a.found);
            own_.resume(p, again_, a.log, a.trail, stale, a.found);
            if (!same_points(again_, a.found) || changed_at_[p] > before) {
              choose(p, alpha, a.found, own_, a.chosen);
            }
          } else if (changed_at_[p] > before) {
            choose(p, alpha, a.found, own_, a.chosen);
          }
          commit(p, alpha, a.chosen, &a.reverse, before);
        }
      }
      line.committed.store(k + 1, std::memory_order_release);
      line.committed.notify_all();
    }
  }

  const PalixBuildParams& params_;
  const PointStore& store_;
  std::span<const std::uint32_t> members_;
  const BuildStop* stop_ = nullptr;
  std::size_t c_;
  std::size_t r_;
  std::size_t l_;
  std::size_t slots_;
  std::size_t stride_;  // u32 words per block: the degree and the slots
  std::uint32_t medoid_ = 0;
  LargeArray<std::uint32_t> blocks_;
  // Beside each list, the bits of each entry's distance to the list's member
  // (slots_ per member), and how many leading entries are the output of a
  // prune with the pass's factor (kUnscored: an initial list, no distance
  // kept). A prune of a list over R takes the kept distances instead of
  // computing them again, and checks the certified entries only against the
  // others (prune_scored). Both are written by the committing thread alone,
  // and read like the lists.
  LargeArray<std::uint32_t> list_distances_;
  std::vector<std::uint32_t> certified_;
  // The factor of the prunes certified_ counts (none before the first pass).
  float certified_alpha_ = std::numeric_limits<float>::quiet_NaN();
  // Under cosine, each member's norm as cosine_distance takes it (the square
  // root of its dot with itself), so a distance costs one dot, not three.
  std::vector<double> norms_;
  // The commit (counted from 1) that last changed each member's out-list.
  std::vector<std::uint32_t> changed_at_;
  // The commit that last gave each member a new out-list or pruned it. Every
  // member added at the end of a list is kept in a ring (`appends_`, a power
  // of two long), chained per member from its last one (`last_append_`, a
  // running count that may wrap: only its low bits index the ring).
  struct Append {
    std::uint32_t point;
    std::uint32_t commit;
    std::uint32_t previous;  // the member's addition before this one
  };
  std::vector<std::uint32_t> rebuilt_at_;
  std::vector<std::uint32_t> last_append_;
  std::vector<Append> appends_;
  std::uint32_t append_count_ = 0;
  std::uint32_t commits_ = 0;
  Searcher own_;  // the committing thread's
  tbb::enumerable_thread_specific<Searcher> searchers_{[this] { return Searcher(*this, true); }};
  std::vector<Scored> found_;
  std::vector<Scored> kept_;
  std::vector<Scored> again_;  // a search's first run, while it runs again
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
  std::vector<Scored> uncertified;
  prune_scored(
      scored, metric, alpha, r, between, [](std::uint32_t) { return false; }, kept, uncertified);
  std::vector<std::uint32_t> out;
  out.reserve(kept.size());
  for (const Scored& s : kept) out.push_back(s.point);
  return out;
}

LocalGraphEdges build_one_cell_local_graph(const PalixBuildParams& params, const PointStore& store,
                                           const PartitionCell& cell, std::size_t cell_index,
                                           const BuildStop* stop) {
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
  builder.stop_when(stop);
  builder.random_initial_lists(rng);
  const std::uint32_t medoid = cell_medoids(store, std::span(&cell, 1), params.metric)[0];
  const auto at = std::lower_bound(members.begin(), members.end(), medoid);
  if (at == members.end() || *at != medoid) unreachable("cell medoid outside its cell");
  builder.set_medoid(static_cast<std::uint32_t>(at - members.begin()));
  builder.pass(rng, 1.0f);
  builder.pass(rng, params.vamana_alpha);
  if (stop_requested(stop)) return out;
  builder.emit(out);
  return out;
}

std::vector<LocalGraphEdges> build_cell_local_graph(const PalixBuildParams& params,
                                                    const PointStore& store,
                                                    std::span<const PartitionCell> cells,
                                                    const BuildStop* stop) {
  std::vector<LocalGraphEdges> slots(cells.size());
  // One task per cell; each writes only its own slot.
  PoolHandoff handoff;
  tbb::parallel_for(std::size_t{0}, cells.size(), handoff.hand([&](std::size_t c) {
    if (stop_requested(stop)) return;
    slots[c] = build_one_cell_local_graph(params, store, cells[c], c, stop);
  }));
  handoff.joined();
  return slots;
}

}  // namespace orvanta::ann
