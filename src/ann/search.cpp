#include "ann/search.h"

#include <fmt/core.h>
#include <immintrin.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "ann/binary_codes.h"
#include "ann/build_params.h"
#include "ann/distance.h"
#include "ann/fallible_alloc.h"
#include "ann/filter.h"
#include "ann/palix_index.h"
#include "ann/point_store.h"
#include "ann/search_heaps.h"
#include "ann/walk_proof.h"
#include "common/internal_error.h"
#include "common/pool_handoff.h"
#include "common/prefetch.h"
#include "common/secret_buffer.h"

namespace orvanta::ann {

namespace {

using detail::CandidateQueue;
using detail::KeyHeap;
using detail::pack_key_id;
using detail::PackedKeyId;
using detail::packed_id;
using detail::packed_key;
using detail::WideCandidateQueue;
using detail::WideKeyHeap;

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::size_t>::max() : out;
}

bool hit_less(const SearchHit& a, const SearchHit& b) {
  const auto ka = distance_key(a.distance), kb = distance_key(b.distance);
  return ka != kb ? ka < kb : a.id < b.id;
}

// Max-heap of (distance, id) of capacity c; a full heap takes a pair only when
// its distance is smaller than the largest by float comparison (NaN never).
class DistanceHeap {
 public:
  explicit DistanceHeap(std::size_t capacity) : capacity_(capacity) {
    items_.reserve(std::min<std::size_t>(capacity, 1024));
  }
  void offer(SearchHit h) {
    if (items_.size() < capacity_) {
      items_.push_back(h);
      std::push_heap(items_.begin(), items_.end(), hit_less);
      return;
    }
    if (capacity_ == 0 || !(h.distance < items_.front().distance)) return;
    std::pop_heap(items_.begin(), items_.end(), hit_less);
    items_.back() = h;
    std::push_heap(items_.begin(), items_.end(), hit_less);
  }
  std::vector<SearchHit> take() { return std::move(items_); }

 private:
  std::size_t capacity_;
  std::vector<SearchHit> items_;
};

// The k first hits by (distance key, id), sorted. Each hit is packed as
// key << 32 | id, whose integer order is that order (ids are distinct), so
// the sort compares integers; only the k kept are sorted.
std::vector<SearchHit> finish(std::vector<SearchHit> hits, std::size_t k) {
  std::vector<PackedKeyId> order(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i)
    order[i] = pack_key_id(distance_key(hits[i].distance), hits[i].id);
  if (order.size() > k) {
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end());
    order.resize(k);
  }
  std::sort(order.begin(), order.end());
  hits.resize(order.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    hits[i] = {packed_id(order[i]), distance_from_key(packed_key(order[i]))};
  return hits;
}

// Runs `score(from, count)` over [0, n) in blocks, on the thread pool when
// there are enough of them: every point's value is computed alone, so the
// blocks may run in any order and on any thread.
template <class Score>
void in_blocks(std::size_t n, Score&& score) {
  constexpr std::size_t kBlock = 2048;
  if (n < 4 * kBlock || tbb::this_task_arena::max_concurrency() < 2) {
    score(std::size_t{0}, n);
    return;
  }
  PoolHandoff handoff;
  tbb::parallel_for(std::size_t{0}, (n + kBlock - 1) / kBlock, handoff.hand([&](std::size_t b) {
    const std::size_t from = b * kBlock;
    score(from, std::min(kBlock, n - from));
  }));
  handoff.joined();
}

// exact_distance of `q` to every point of `points`, bit for bit, into out:
// squared-L2 and cosine rows several at a time, each row's memory fetched a
// few rows before it is read unless they are `consecutive` (a block of a
// cell's ids, whose rows the processor fetches ahead by itself).
void exact_distances(const PalixIndex& index, const QueryView& q,
                     std::span<const std::uint32_t> points, float* out, bool consecutive) {
  const PointStore& store = index.store;
  const std::uint8_t metric = index.params.metric;
  if (metric != kMetricL2 && metric != kMetricCosine) {
    for (std::size_t i = 0; i < points.size(); ++i) out[i] = exact_distance(index, q, points[i]);
    return;
  }
  constexpr std::size_t kChunk = 8;
  constexpr std::size_t kAhead = 2;  // chunks fetched ahead
  const float* rows[kChunk];
  double dots[kChunk];
  const auto fetch = [&](std::size_t from) {
    if (consecutive) return;
    for (std::size_t i = from; i < std::min(points.size(), from + kChunk); ++i) {
      const auto v = store.vector(points[i]);
      prefetch_range(v.data(), v.size_bytes());
    }
  };
  for (std::size_t c = 0; c < kAhead; ++c) fetch(c * kChunk);
  for (std::size_t at = 0; at < points.size(); at += kChunk) {
    fetch(at + kAhead * kChunk);
    const std::size_t m = std::min(kChunk, points.size() - at);
    for (std::size_t i = 0; i < m; ++i) rows[i] = store.vector(points[at + i]).data();
    if (metric == kMetricL2) {
      palix_l2_squared_rows(q.values, std::span(rows, m), std::span(out + at, m));
      continue;
    }
    palix_dot_rows(q.values, std::span(rows, m), std::span(dots, m));
    for (std::size_t i = 0; i < m; ++i)
      out[at + i] = cosine_distance_from_dot(dots[i], q.norm, index.norms[points[at + i]]);
  }
}

// Exact distances computed ahead for the points `ids`, in that order.
struct Prescored {
  std::vector<std::uint32_t> ids;
  std::vector<float> distances;
};

// Exact re-rank of the heap's pairs (exact_distances, several rows at a
// time), or of distances computed ahead for the same points in the same
// order.
std::vector<SearchHit> rerank(const PalixIndex& index, const QueryView& q,
                              std::span<const PackedKeyId> pairs, std::size_t k,
                              const Prescored* ahead = nullptr) {
  std::vector<std::uint32_t> points(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) points[i] = packed_id(pairs[i]);
  std::vector<float> distances;
  if (ahead != nullptr && ahead->ids == points) {
    distances = ahead->distances;
  } else {
    distances.resize(pairs.size());
    in_blocks(points.size(), [&](std::size_t from, std::size_t count) {
      exact_distances(index, q, std::span(points).subspan(from, count), distances.data() + from,
                      false);
    });
  }
  std::vector<SearchHit> hits;
  hits.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) hits.push_back({points[i], distances[i]});
  return finish(std::move(hits), k);
}

__attribute__((target("avx2,fma"))) float sq8_l2_wide(const float* q, const std::uint8_t* c,
                                                      const float* mins, const float* scales,
                                                      std::size_t d) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= d; i += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + i));
    const __m256 code = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
    const __m256 r = _mm256_fmadd_ps(code, _mm256_loadu_ps(scales + i), _mm256_loadu_ps(mins + i));
    const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(q + i), r);
    acc = _mm256_fmadd_ps(diff, diff, acc);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float s = lanes[0];
  for (int l = 1; l < 8; ++l) s += lanes[l];
  for (; i < d; ++i) {
    const float r = std::fma(static_cast<float>(c[i]), scales[i], mins[i]);
    const float diff = q[i] - r;
    const float sq = diff * diff;
    s = s + sq;
  }
  return s;
}

// sq8_l2_wide of one query against N code rows at once: each row keeps its
// own accumulator and goes through exactly sq8_l2_wide's operations (so its
// bits), while the query, minimums and scales are loaded once per block and
// the N fused multiply-add chains overlap instead of waiting on each other.
template <int N>
__attribute__((target("avx2,fma"))) void sq8_l2_wide_rows(const float* q,
                                                         const std::uint8_t* const* c,
                                                         const float* mins, const float* scales,
                                                         std::size_t d, float* out) {
  __m256 acc[N];
#pragma GCC unroll 8
  for (int r = 0; r < N; ++r) acc[r] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= d; i += 8) {
    const __m256 qv = _mm256_loadu_ps(q + i);
    const __m256 sv = _mm256_loadu_ps(scales + i);
    const __m256 mv = _mm256_loadu_ps(mins + i);
#pragma GCC unroll 8
    for (int r = 0; r < N; ++r) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c[r] + i));
      const __m256 code = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
      const __m256 diff = _mm256_sub_ps(qv, _mm256_fmadd_ps(code, sv, mv));
      acc[r] = _mm256_fmadd_ps(diff, diff, acc[r]);
    }
  }
  for (int r = 0; r < N; ++r) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc[r]);
    float s = lanes[0];
    for (int l = 1; l < 8; ++l) s += lanes[l];
    for (std::size_t t = i; t < d; ++t) {
      const float rec = std::fma(static_cast<float>(c[r][t]), scales[t], mins[t]);
      const float diff = q[t] - rec;
      const float sq = diff * diff;
      s = s + sq;
    }
    out[r] = s;
  }
}

// Eight floats repeated in both halves of a 512-bit register. The 512-bit
// kernel uses full-mask zeroing forms of the intrinsics: the plain ones trip
// a false uninitialised-value warning in g++ 12.
[[gnu::always_inline]] inline __attribute__((target("avx512f,avx2"))) __m512 twice(const float* x) {
  const __m256d v = _mm256_castps_pd(_mm256_loadu_ps(x));
  return _mm512_castpd_ps(_mm512_maskz_broadcast_f64x4(0xFF, v));
}

// The same for 2P rows with 512-bit registers: rows 2p and 2p + 1 share one
// register, the first in lanes 0 to 7 and the second in lanes 8 to 15, each
// lane going through exactly the operations of its 256-bit lane above (query,
// scales and minimums repeated in both halves), so every row keeps its bits.
template <int P>
__attribute__((target("avx512f,avx2,fma"))) void sq8_l2_w512_rows(const float* q,
                                                                  const std::uint8_t* const* c,
                                                                  const float* mins,
                                                                  const float* scales,
                                                                  std::size_t d, float* out) {
  __m512 acc[P];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) acc[p] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= d; i += 8) {
    const __m512 qv = twice(q + i);
    const __m512 sv = twice(scales + i);
    const __m512 mv = twice(mins + i);
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      std::int64_t lo = 0, hi = 0;
      __builtin_memcpy(&lo, c[2 * p] + i, 8);
      __builtin_memcpy(&hi, c[2 * p + 1] + i, 8);
      const __m128i bytes = _mm_set_epi64x(hi, lo);
      const __m512 code =
          _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, bytes));
      const __m512 diff = _mm512_sub_ps(qv, _mm512_fmadd_ps(code, sv, mv));
      acc[p] = _mm512_fmadd_ps(diff, diff, acc[p]);
    }
  }
  for (int p = 0; p < P; ++p) {
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, acc[p]);
    for (int h = 0; h < 2; ++h) {
      const std::uint8_t* row = c[2 * p + h];
      float s = lanes[8 * h];
      for (int l = 1; l < 8; ++l) s += lanes[8 * h + l];
      for (std::size_t t = i; t < d; ++t) {
        const float rec = std::fma(static_cast<float>(row[t]), scales[t], mins[t]);
        const float diff = q[t] - rec;
        const float sq = diff * diff;
        s = s + sq;
      }
      out[2 * p + h] = s;
    }
  }
}

bool w512_available() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return wide_l2_kernel_available() && __builtin_cpu_supports("avx512f") != 0;
  }();
  return yes;
}

}  // namespace

void sq8_l2_squared_rows(std::span<const float> q, std::span<const std::uint8_t* const> rows,
                         std::span<const float> mins, std::span<const float> scales,
                         std::span<float> out) {
  if (rows.size() != out.size()) {
    unreachable("SQ8 row batch and its output must have equal lengths");
  }
  if (!wide_l2_kernel_available()) {
    const std::size_t d = q.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out[i] = sq8_l2_squared_narrow(q, {rows[i], d}, mins, scales);
    }
    return;
  }
  constexpr std::size_t kRows = 4;
  const std::size_t d = q.size();
  std::size_t i = 0;
  if (w512_available()) {
    for (; i + 8 <= rows.size(); i += 8) {
      sq8_l2_w512_rows<4>(q.data(), rows.data() + i, mins.data(), scales.data(), d, &out[i]);
    }
    // The last one to seven rows go in pairs too (a search step scores a few
    // fresh neighbours at a time, so this tail is common); an odd last row is
    // paired with itself, and each half computes its row alone, bit for bit.
    const std::size_t rest = rows.size() - i;
    if (rest == 0) return;
    const std::uint8_t* paired[8];
    float paired_out[8];
    for (std::size_t r = 0; r < rest; ++r) paired[r] = rows[i + r];
    paired[rest] = rows[i + rest - 1];
    const float* m = mins.data();
    const float* s = scales.data();
    switch ((rest + 1) / 2) {
      case 4: sq8_l2_w512_rows<4>(q.data(), paired, m, s, d, paired_out); break;
      case 3: sq8_l2_w512_rows<3>(q.data(), paired, m, s, d, paired_out); break;
      case 2: sq8_l2_w512_rows<2>(q.data(), paired, m, s, d, paired_out); break;
      default: sq8_l2_w512_rows<1>(q.data(), paired, m, s, d, paired_out); break;
    }
    std::copy_n(paired_out, rest, &out[i]);
    return;
  }
  for (; i + kRows <= rows.size(); i += kRows) {
    sq8_l2_wide_rows<kRows>(q.data(), rows.data() + i, mins.data(), scales.data(), d, &out[i]);
  }
  const std::uint8_t* const* rest = rows.data() + i;
  switch (rows.size() - i) {
    case 3: sq8_l2_wide_rows<3>(q.data(), rest, mins.data(), scales.data(), d, &out[i]); break;
    case 2: sq8_l2_wide_rows<2>(q.data(), rest, mins.data(), scales.data(), d, &out[i]); break;
    case 1: sq8_l2_wide_rows<1>(q.data(), rest, mins.data(), scales.data(), d, &out[i]); break;
    default: break;
  }
}

namespace {

// compressed_key of one query for many points, with the metric and the
// kernel chosen once; keys are bit for bit those of compressed_key.
class KeyScorer {
 public:
  KeyScorer(const PalixIndex& index, const QueryView& q)
      : index_(index), q_(q), inner_(index.params.metric == kMetricInner) {}

  void prefetch(std::uint32_t p) const {
    if (inner_ || index_.sq8.codes.empty()) return;
    const auto row = index_.sq8.row(p);
    prefetch_range(row.data(), row.size_bytes());
  }

  void keys(std::span<const std::uint32_t> points, std::uint32_t* out) const {
    if (inner_) {
      for (std::size_t i = 0; i < points.size(); ++i) {
        out[i] = compressed_key(index_, q_, points[i]);
      }
      return;
    }
    constexpr std::size_t kChunk = 16;
    const Sq8Codes& s = index_.sq8;
    const std::uint8_t* rows[kChunk];
    float dist[kChunk];
    for (std::size_t at = 0; at < points.size(); at += kChunk) {
      const std::size_t m = std::min(kChunk, points.size() - at);
      for (std::size_t r = 0; r < m; ++r) rows[r] = s.row(points[at + r]).data();
      sq8_l2_squared_rows(q_.values, std::span(rows, m), s.mins, s.scales, std::span(dist, m));
      for (std::size_t r = 0; r < m; ++r) out[at + r] = distance_key(dist[r]);
    }
  }

 private:
  const PalixIndex& index_;
  const QueryView& q_;
  bool inner_;
};

// The keys of one cell's points scored all at once, in id order (a cell's
// points are the ids first .. last), handed out as KeyScorer would compute
// them: a walk that reaches most of its cell then reads its keys from one
// small array instead of fetching each point's codes at random.
class CellKeys {
 public:
  CellKeys(const KeyScorer& scorer, std::span<const std::uint32_t> points,
           std::vector<std::uint32_t>& keys)
      : first_(points.front()), keys_(keys) {
    keys_.resize(points.size());
    in_blocks(points.size(), [&](std::size_t from, std::size_t count) {
      scorer.keys(points.subspan(from, count), keys_.data() + from);
    });
  }
  void prefetch(std::uint32_t) const {}
  void keys(std::span<const std::uint32_t> points, std::uint32_t* out) const {
    for (std::size_t i = 0; i < points.size(); ++i) out[i] = keys_[points[i] - first_];
  }

 private:
  std::uint32_t first_;
  std::vector<std::uint32_t>& keys_;
};

// Scratch space of the walks, reused from cell to cell (and, for the
// four-way walks, kept by the thread from search to search: these arrays
// grow to a list's length, and fresh pages of that size cost more to map
// than the walk's heap work on them). What a search leaves in them (keys
// derived from the query and the points) is zeroed when it ends.
struct WalkBuffers {
  std::vector<std::uint64_t> visited;
  std::vector<std::uint32_t> collected;
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> cell_keys;
  std::vector<PackedKeyId> results;
  std::vector<PackedKeyId> queue;
  detail::ProofBuffers proof;

  void zero() noexcept {
    const auto clear = [](auto& v) {
      secure_zero(v.data(), v.size() * sizeof(v[0]));
      v.clear();
    };
    clear(visited);
    clear(collected);
    clear(keys);
    clear(cell_keys);
    clear(results);
    clear(queue);
    clear(proof.counts);
    clear(proof.order);
    clear(proof.scored);
    clear(proof.in_cut);
    clear(proof.near);
    clear(proof.far);
  }
};

std::size_t cells_total(const PalixIndex& index, std::span<const std::size_t> cells) {
  std::size_t total = 0;
  for (const std::size_t c : cells) total += index.partition.cells[c].points.size();
  return total;
}

}  // namespace

QueryView make_query_view(std::span<const float> query) {
  return {query, std::sqrt(palix_dot(query, query))};
}

float exact_distance(const PalixIndex& index, const QueryView& q, std::uint32_t point) {
  const auto v = index.store.vector(point);
  switch (index.params.metric) {
    case kMetricL2: return palix_l2_squared(q.values, v);
    case kMetricInner: return inner_product_distance(q.values, v);
    case kMetricCosine: return cosine_distance_with_norms(q.values, q.norm, v, index.norms[point]);
    default: unreachable("unknown ANN metric byte");
  }
}

float sq8_l2_squared_narrow(std::span<const float> q, std::span<const std::uint8_t> codes,
                            std::span<const float> mins, std::span<const float> scales) {
  const std::size_t d = std::min({mins.size(), scales.size(), q.size()});
  float acc = -0.0f;
  for (std::size_t i = 0; i < d; ++i) {
    const float r = std::fma(static_cast<float>(codes[i]), scales[i], mins[i]);
    const float diff = q[i] - r;
    const float sq = diff * diff;
    acc = sq + acc;
  }
  return acc;
}

float sq8_l2_squared(std::span<const float> q, std::span<const std::uint8_t> codes,
                     std::span<const float> mins, std::span<const float> scales) {
  if (wide_l2_kernel_available()) {
    return sq8_l2_wide(q.data(), codes.data(), mins.data(), scales.data(), q.size());
  }
  return sq8_l2_squared_narrow(q, codes, mins, scales);
}

std::uint32_t compressed_key(const PalixIndex& index, const QueryView& q, std::uint32_t point) {
  if (index.params.metric == kMetricInner) {
    return distance_key(inner_product_distance(q.values, index.store.vector(point)));
  }
  const Sq8Codes& s = index.sq8;
  return distance_key(sq8_l2_squared(q.values, s.row(point), s.mins, s.scales));
}

std::vector<SearchHit> palix_search_exact(const PalixIndex& index, std::span<const float> query,
                                          std::span<const std::size_t> cells, std::size_t k) {
  if (k == 0) return {};
  const QueryView q = make_query_view(query);
  const std::size_t total = cells_total(index, cells);
  const bool cosine = index.params.metric == kMetricCosine;
  // Every point is scored first (in blocks, on the pool when there are
  // many), then offered in cell order.
  std::vector<std::uint32_t> points;
  points.reserve(total);
  for (const std::size_t c : cells)
    points.insert(points.end(), index.partition.cells[c].points.begin(),
                  index.partition.cells[c].points.end());
  std::vector<float> distances(points.size());
  in_blocks(points.size(), [&](std::size_t from, std::size_t count) {
    exact_distances(index, q, std::span(points).subspan(from, count), distances.data() + from,
                    true);
  });
  const bool heap_road = !cosine || k < (total > k ? total - k : 0);
  // The heap takes a pair only when its distance is below the largest by
  // float comparison; offered by ascending id, that keeps the k smallest by
  // (distance key, id), as the selection does, unless some distance is NaN
  // or -0.0 (where the float comparison and the key order part).
  const bool keys_agree = std::none_of(distances.begin(), distances.end(), [](float d) {
    return std::isnan(d) || __builtin_bit_cast(std::uint32_t, d) == 0x80000000u;
  });
  if (heap_road && !keys_agree) {
    DistanceHeap heap(k);
    for (std::size_t i = 0; i < points.size(); ++i) heap.offer({points[i], distances[i]});
    return finish(heap.take(), k);
  }
  std::vector<SearchHit> all(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) all[i] = {points[i], distances[i]};
  return finish(std::move(all), k);
}

Result<std::pair<std::vector<SearchHit>, SearchPath>, PalixError> palix_search_compressed(
    const PalixIndex& index, std::span<const float> query, std::span<const std::size_t> cells,
    std::size_t matching, std::size_t k, std::size_t beam) {
  const std::size_t f = index.params.binary_prefilter_factor;
  std::size_t prefilter = 0;
  if (f == 0 || __builtin_mul_overflow(beam, f, &prefilter) || prefilter >= matching) {
    return std::pair{palix_search_exact(index, query, cells, k), SearchPath::ExactFallback};
  }
  const BinaryCodes& b = index.binary;
  if (query.size() != b.signs.size()) {
    return std::unexpected(PalixError::invalid_input(fmt::format(
        "query length {} must equal binary-code dimension {}", query.size(), b.signs.size())));
  }
  ORV_CHECK(palix_check_finite_values(query, index.store.dim, "query"));
  WipingVector<std::uint64_t> code;
  if (auto why = try_allocate([&] { code.assign(b.code_words, 0); }); !why.empty()) {
    return std::unexpected(PalixError::overflow(
        fmt::format("cannot allocate {} binary query words: {}", b.code_words, why)));
  }
  ORV_CHECK(binary_encode_point(query, b.signs, b.block, code));
  // Hamming pass: a max-heap of (distance, id), strictly smaller replaces.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> ham;
  ham.reserve(std::min<std::size_t>(prefilter, matching));
  for (const std::size_t c : cells) {
    for (const std::uint32_t p : index.partition.cells[c].points) {
      const std::uint64_t h = hamming_distance(b.code(p), code);
      if (ham.size() < prefilter) {
        ham.push_back({h, p});
        std::push_heap(ham.begin(), ham.end());
      } else if (h < ham.front().first) {
        std::pop_heap(ham.begin(), ham.end());
        ham.back() = {h, p};
        std::push_heap(ham.begin(), ham.end());
      }
    }
  }
  const QueryView q = make_query_view(query);
  KeyHeap keys(beam);
  for (const auto& [h, p] : ham) keys.offer(compressed_key(index, q, p), p);
  return std::pair{rerank(index, q, keys.storage(), k), SearchPath::Compressed};
}

namespace {

void prefetch_row(const PalixIndex& index, std::uint32_t p) {
  if (index.sq8.codes.empty()) return;
  const auto row = index.sq8.row(p);
  prefetch_range(row.data(), row.size_bytes());
}

// Keeps the `beam` smallest keys of pairs[from, end), as a heap of that
// capacity offered them in any order would; false when keys tie across the
// edge, where the order decides.
bool keep_smallest_keys(std::vector<PackedKeyId>& pairs, std::size_t from, std::size_t beam) {
  if (pairs.size() - from <= beam) return true;
  const auto first = pairs.begin() + static_cast<std::ptrdiff_t>(from);
  const auto edge = first + static_cast<std::ptrdiff_t>(beam - 1);
  std::nth_element(first, edge, pairs.end(),
                   [](PackedKeyId a, PackedKeyId b) { return packed_key(a) < packed_key(b); });
  const std::uint32_t last = packed_key(*edge);
  // Every pair after the edge is at least as large; one equal to it would
  // have competed for the last place.
  for (auto it = edge + 1; it != pairs.end(); ++it)
    if (packed_key(*it) == last) return false;
  pairs.resize(from + beam);
  return true;
}

// The pairs the per-cell walk keeps when its list covers every cell whole
// (each cell at most the list's length): the walk then scores every point
// of each cell (a cell's rows hold its id chain, so it reaches them all),
// keeps the `beam` smallest keys of each cell and of their union. Scored in
// one pass here (in blocks, on the pool for a large cell; each key is
// computed alone); none when keys tie across an edge, where the order the walk
// offers them in decides, or when a cell is not covered whole.
std::optional<std::vector<PackedKeyId>> whole_cell_pairs(const PalixIndex& index,
                                                         const QueryView& q,
                                                         std::span<const std::size_t> cells,
                                                         std::size_t beam, std::size_t expansion) {
  if (beam == 0) return std::nullopt;
  std::size_t total = 0;
  for (const std::size_t c : cells) {
    const std::size_t size = index.partition.cells[c].points.size();
    if (size == 0 || size > expansion) return std::nullopt;
    total += std::min(size, beam);
  }
  std::vector<PackedKeyId> pairs;
  pairs.reserve(total);
  std::vector<std::uint32_t> points;
  std::vector<std::uint32_t> keys;
  const KeyScorer scorer(index, q);
  for (const std::size_t c : cells) {
    const auto& members = index.partition.cells[c].points;
    const std::uint32_t medoid = index.medoids[c];
    points.clear();
    for (const std::uint32_t p : members)
      if (p != medoid) points.push_back(p);
    keys.resize(points.size());
    in_blocks(points.size(), [&](std::size_t at, std::size_t count) {
      scorer.keys(std::span<const std::uint32_t>(points).subspan(at, count), keys.data() + at);
    });
    const std::size_t from = pairs.size();
    pairs.push_back(pack_key_id(compressed_key(index, q, medoid), medoid));
    for (std::size_t i = 0; i < points.size(); ++i) pairs.push_back(pack_key_id(keys[i], points[i]));
    if (!keep_smallest_keys(pairs, from, beam)) return std::nullopt;
  }
  if (!keep_smallest_keys(pairs, 0, beam)) return std::nullopt;
  return pairs;
}

// The walk of one cell from its medoid: the queue expands the nearest
// unexpanded candidate, whose unvisited neighbours inside the cell are
// scored and offered to `results` (a list of the cell's lc smallest keys,
// refusing keys not below its largest once full); a taken pair is queued.
// The walk ends when the queue is empty or its nearest key lies beyond a
// full list. Results and Queue are KeyHeap and CandidateQueue or types that
// take and give the same pairs (WideKeyHeap, WideCandidateQueue); only the
// order of the list's storage differs between them.
//
// With `cut` (the beam smallest keys of the cell, T, are known and no key
// ties across their edge) the walk stops as soon as it has scored every
// point of T and returns true: scored points are never unscored, so its
// hand-on would be T (see walk_proof.h).
struct WalkCut {
  std::uint32_t edge;  // T's largest key
  std::size_t left;    // points of T not scored yet
};

template <class Results, class Queue, class Scorer>
bool walk_cell(const PalixIndex& index, const Scorer& scorer, std::size_t c,
               std::uint32_t medoid_key, Results& results, Queue& queue, WalkBuffers& buffers,
               WalkCut* cut = nullptr) {
  const auto& points = index.partition.cells[c].points;
  const std::uint32_t first = points.front();
  const std::uint32_t last = points.back();
  const std::size_t size = points.size();
  const std::size_t lc = results.capacity();
  std::vector<std::uint64_t>& visited = buffers.visited;
  std::vector<std::uint32_t>& collected = buffers.collected;
  std::vector<std::uint32_t>& keys = buffers.keys;
  const NeighborGraph& graph = index.graph;
  visited.assign((size + 63) / 64, 0);
  const auto mark = [&](std::uint32_t id) {
    const std::size_t at = id - first;
    const std::uint64_t bit = 1ULL << (at % 64);
    if (visited[at / 64] & bit) return false;
    visited[at / 64] |= bit;
    return true;
  };
  const std::uint32_t medoid = index.medoids[c];
  mark(medoid);
  queue.push(medoid_key, medoid);
  results.offer(medoid_key, medoid);
  if (cut != nullptr && (cut->left -= medoid_key <= cut->edge) == 0) return true;
  while (!queue.empty()) {
    const PackedKeyId top = queue.pop();
    const std::uint32_t key = packed_key(top);
    const std::uint32_t cur = packed_id(top);
    if (results.size() >= lc && key > results.largest_key()) break;
    // Memory ahead of use, in stages: the candidate that is usually
    // expanded next had its list fetched one step ago, so fetch the codes
    // of its unvisited cell neighbours now (the visited ones will not be
    // scored again, and fetching them would only fill the miss queue);
    // fetch the lists of the two after it (their offsets were fetched when
    // they were queued).
    const auto& pending = queue.storage();
    if (!pending.empty()) {
      for (const std::uint32_t v : graph.row(packed_id(pending[0]))) {
        const std::uint32_t at = v - first;
        if (at < size && (visited[at / 64] >> (at % 64) & 1) == 0) scorer.prefetch(v);
      }
      for (std::size_t j = 1; j < 3 && j < pending.size(); ++j) {
        const auto next = graph.row(packed_id(pending[j]));
        prefetch_range(next.data(), next.size_bytes());
      }
    }
    // The part of the list inside the cell (all of it when both ends are).
    auto row = graph.row(cur);
    if (!row.empty() && (row.front() < first || row.back() > last)) {
      const auto lo = std::lower_bound(row.begin(), row.end(), first);
      const auto hi = std::upper_bound(lo, row.end(), last);
      row = {lo, hi};
    }
    // Unvisited ones are marked and collected without a branch per entry
    // (the buffers only grow: a list fits once the longest one has).
    if (collected.size() < row.size()) {
      collected.resize(row.size());
      keys.resize(row.size());
    }
    std::size_t fresh = 0;
    for (const std::uint32_t v : row) {
      const std::uint32_t at = v - first;
      std::uint64_t& word = visited[at / 64];
      const std::uint64_t bit = std::uint64_t{1} << (at % 64);
      collected[fresh] = v;
      fresh += (word & bit) == 0;
      word |= bit;
    }
    const std::span<const std::uint32_t> scored(collected.data(), fresh);
    for (const std::uint32_t v : scored) scorer.prefetch(v);
    scorer.keys(scored, keys.data());
    for (std::size_t i = 0; i < fresh; ++i) {
      if (results.offer(keys[i], scored[i])) {
        queue.push(keys[i], scored[i]);
        __builtin_prefetch(graph.offsets.data() + scored[i]);
      }
    }
    if (cut != nullptr) {
      for (std::size_t i = 0; i < fresh; ++i) cut->left -= keys[i] <= cut->edge;
      if (cut->left == 0) return true;
    }
  }
  return false;
}

// The cells to walk with their medoids' keys, nearest medoid first.
std::vector<std::pair<std::uint32_t, std::size_t>> cells_by_medoid(
    const PalixIndex& index, const QueryView& q, std::span<const std::size_t> cells) {
  std::vector<std::pair<std::uint32_t, std::size_t>> order;  // (medoid key, cell)
  order.reserve(cells.size());
  for (const std::size_t c : cells) order.push_back({compressed_key(index, q, index.medoids[c]), c});
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return order;
}

std::size_t walk_list_length(std::size_t cell_size, std::size_t expansion) {
  return std::max<std::size_t>(1, std::min(cell_size, expansion));
}

std::pair<std::vector<SearchHit>, SearchPath> per_cell_search(const PalixIndex& index,
                                                              const QueryView& q,
                                                              std::span<const std::size_t> cells,
                                                              std::size_t k, std::size_t beam) {
  const std::size_t expansion = saturating_mul(beam, index.params.graph_expansion);
  KeyHeap global(beam);
  WalkBuffers buffers;
  const KeyScorer scorer(index, q);
  for (const auto& [medoid_key, c] : cells_by_medoid(index, q, cells)) {
    CandidateQueue queue;
    KeyHeap results(walk_list_length(index.partition.cells[c].points.size(), expansion));
    walk_cell(index, scorer, c, medoid_key, results, queue, buffers);
    KeyHeap cell_best(beam);
    for (const PackedKeyId p : results.storage()) cell_best.offer(packed_key(p), packed_id(p));
    for (const PackedKeyId p : cell_best.storage()) global.offer(packed_key(p), packed_id(p));
  }
  return {rerank(index, q, global.storage(), k), SearchPath::PerCellGraph};
}

// The pairs per_cell_search reranks, from walks over four-way heaps. A
// walk's list holds the same pairs whatever the heap's layout (a taken pair
// evicts the largest (key, id) pair, and the queue gives the smallest), so
// only the order in which the list is handed on differs: the `beam`
// smallest keys of each cell and of their union do not depend on it unless
// keys tie across an edge, where none is returned.
//
// With `ahead` and one cell, the exact distances of the cell's beam smallest
// keys are computed on the pool while the proof runs (they are the pairs
// when it succeeds).
std::optional<std::vector<PackedKeyId>> wide_walk_pairs(const PalixIndex& index,
                                                        const QueryView& q,
                                                        std::span<const std::size_t> cells,
                                                        std::size_t beam,
                                                        Prescored* ahead = nullptr) {
  if (beam == 0) return std::nullopt;
  const std::size_t expansion = saturating_mul(beam, index.params.graph_expansion);
  std::vector<PackedKeyId> pairs;
  thread_local WalkBuffers buffers;
  struct Zeroed {
    WalkBuffers& buffers;
    ~Zeroed() { buffers.zero(); }
  } zeroed{buffers};
  const KeyScorer scorer(index, q);
  for (const auto& [medoid_key, c] : cells_by_medoid(index, q, cells)) {
    WideCandidateQueue queue(buffers.queue);
    const std::span<const std::uint32_t> points = index.partition.cells[c].points;
    WideKeyHeap results(walk_list_length(points.size(), expansion), buffers.results);
    // A list of lc points reaches about twice as many: a cell up to four
    // lists long is scored whole first.
    const std::size_t from = pairs.size();
    if (points.size() <= 4 * results.capacity() && index.params.metric != kMetricInner) {
      const CellKeys cell_keys(scorer, points, buffers.cell_keys);
      // With every key known the walk's hand-on is often provable without
      // it (see walk_proof.h).
      std::optional<std::uint32_t> edge;
      tbb::task_group beside;
      std::function<void(std::uint32_t)> prescore;
      // The buffers are this thread's: a task on the pool is handed their
      // keys, not their name (which would mean its own thread's buffers).
      const std::vector<std::uint32_t>& keys = buffers.cell_keys;
      PoolHandoff handoff;
      if (ahead != nullptr && cells.size() == 1) {
        prescore = [&](std::uint32_t tau) {
          beside.run(handoff.hand([&, tau] {
            for (std::size_t i = 0; i < points.size(); ++i)
              if (keys[i] <= tau) ahead->ids.push_back(points[i]);
            ahead->distances.resize(ahead->ids.size());
            in_blocks(ahead->ids.size(), [&](std::size_t at, std::size_t count) {
              exact_distances(index, q, std::span(ahead->ids).subspan(at, count),
                              ahead->distances.data() + at, false);
            });
          }));
        };
      }
      const bool proved =
          detail::proven_cell_nearest(index.graph, points.front(), keys, index.medoids[c], beam,
                                      results.capacity(), buffers.proof, pairs, edge, prescore);
      beside.wait();
      handoff.joined();
      if (proved) continue;
      WalkCut cut{edge.value_or(0), beam};
      if (walk_cell(index, cell_keys, c, medoid_key, results, queue, buffers,
                    edge ? &cut : nullptr)) {
        for (std::size_t i = 0; i < points.size(); ++i)
          if (keys[i] <= *edge) pairs.push_back(pack_key_id(keys[i], points[i]));
        continue;
      }
    } else {
      walk_cell(index, scorer, c, medoid_key, results, queue, buffers);
    }
    const auto found = results.storage();
    pairs.insert(pairs.end(), found.begin(), found.end());
    if (!keep_smallest_keys(pairs, from, beam)) return std::nullopt;
  }
  if (!keep_smallest_keys(pairs, 0, beam)) return std::nullopt;
  return pairs;
}

std::pair<std::vector<SearchHit>, SearchPath> cross_cell_search(
    const PalixIndex& index, const QueryView& q, std::span<const std::size_t> cells,
    std::size_t k, std::size_t beam) {
  const PalixBuildParams& prm = index.params;
  const std::size_t n = index.store.len;
  const std::size_t l = std::max<std::size_t>(1, std::min(n, saturating_mul(beam, prm.graph_expansion)));
  std::vector<std::uint8_t> allowed(index.partition.cells.size(), 0);
  std::size_t covered = 0;
  for (const std::size_t c : cells) {
    allowed[c] = 1;
    covered += index.partition.cells[c].points.size();
  }
  std::uint32_t entry = index.global_medoid;
  std::uint32_t entry_key = 0;
  if (cells.size() == index.partition.cells.size()) {
    entry_key = compressed_key(index, q, entry);
  } else {
    bool first = true;
    for (const std::size_t c : cells) {
      const std::uint32_t kc = compressed_key(index, q, index.medoids[c]);
      if (first || kc < entry_key) {
        entry = index.medoids[c];
        entry_key = kc;
        first = false;
      }
    }
  }
  std::vector<std::uint64_t> visited((n + 63) / 64, 0);
  const auto is_visited = [&](std::uint32_t id) { return (visited[id / 64] >> (id % 64)) & 1; };
  const auto mark = [&](std::uint32_t id) { visited[id / 64] |= 1ULL << (id % 64); };
  mark(entry);
  CandidateQueue queue;
  KeyHeap results(l);
  queue.push(entry_key, entry);
  results.offer(entry_key, entry);
  const float budget_f = static_cast<float>(l) * prm.epsilon;
  std::uint64_t budget = 0;
  if (budget_f >= 18446744073709551615.0f) {
    budget = std::numeric_limits<std::uint64_t>::max();
  } else if (budget_f > 0.0f) {
    budget = static_cast<std::uint64_t>(budget_f);
  }
  const float b1 = prm.beta + 1.0f;
  const double slack = static_cast<double>(b1 * b1);
  const float s = static_cast<float>(covered) / static_cast<float>(n);
  const float t = s / (1.0f + s);
  std::uint64_t bridges = 0;
  std::vector<std::uint32_t> collected;
  while (!queue.empty()) {
    const PackedKeyId top = queue.pop();
    const std::uint32_t key = packed_key(top);
    const std::uint32_t cur = packed_id(top);
    if (results.size() >= l &&
        static_cast<double>(distance_from_key(key)) >
            static_cast<double>(distance_from_key(results.largest_key())) * slack) {
      break;
    }
    collected.clear();
    for (const std::uint32_t v : index.graph.row(cur)) {
      if (!is_visited(v)) {
        mark(v);
        collected.push_back(v);
        prefetch_row(index, v);
      }
    }
    for (const std::uint32_t v : collected) {
      const std::uint32_t kv = compressed_key(index, q, v);
      if (allowed[index.point_cell[v]]) {
        results.offer(kv, v);
        queue.push(kv, v);
        continue;
      }
      const auto row = index.graph.row(v);
      if (row.empty()) continue;
      std::size_t cnt = 0;
      for (const std::uint32_t w : row) cnt += allowed[index.point_cell[w]] && !is_visited(w);
      const float ref = results.size() == 0
                            ? 1.0f
                            : std::max(distance_from_key(results.largest_key()), 1.1920929e-07f);
      const float rel = distance_from_key(kv) / ref + 1.0f;
      const float ratio = static_cast<float>(cnt) / static_cast<float>(row.size());
      if (bridges < budget && ratio / rel > t) {
        queue.push(kv, v);
        ++bridges;
      }
    }
  }
  return {rerank(index, q, results.storage(), k), SearchPath::CrossCellGraph};
}

}  // namespace

std::pair<std::vector<SearchHit>, SearchPath> palix_search_graph(
    const PalixIndex& index, std::span<const float> query, std::span<const std::size_t> cells,
    std::size_t k, std::size_t beam) {
  const QueryView q = make_query_view(query);
  const PalixBuildParams& p = index.params;
  const bool cross = p.metric != kMetricInner && p.sigma_high > p.sigma_low && cells.size() >= 2 &&
                     (p.m_greedy != 0 || p.m_random != 0);
  if (cross) return cross_cell_search(index, q, cells, k, beam);
  const std::size_t expansion = saturating_mul(beam, p.graph_expansion);
  if (std::optional<std::vector<PackedKeyId>> pairs =
          whole_cell_pairs(index, q, cells, beam, expansion))
    return {rerank(index, q, *pairs, k), SearchPath::PerCellGraph};
  Prescored ahead;
  if (std::optional<std::vector<PackedKeyId>> pairs = wide_walk_pairs(index, q, cells, beam, &ahead))
    return {rerank(index, q, *pairs, k, &ahead), SearchPath::PerCellGraph};
  return per_cell_search(index, q, cells, k, beam);
}

std::pair<std::vector<SearchHit>, SearchPath> palix_search_per_cell_walk(
    const PalixIndex& index, std::span<const float> query, std::span<const std::size_t> cells,
    std::size_t k, std::size_t beam) {
  return per_cell_search(index, make_query_view(query), cells, k, beam);
}

Result<std::vector<SearchHit>, PalixError> palix_search(
    const PalixIndex& ix, std::span<const float> query,
    std::span<const FilterCondition> conditions, std::size_t k, std::size_t ef) {
  const std::size_t dim = ix.store.dim;
  if (query.size() != dim) {
    return std::unexpected(PalixError::invalid_input(fmt::format(
        "query dimension {} does not match index dimension {}", query.size(), dim)));
  }
  ORV_CHECK(palix_check_finite_values(query, dim, "query"));
  const std::size_t columns = ix.store.attributes.size();
  for (const auto& c : conditions) {
    if (c.attribute >= columns) {
      return std::unexpected(PalixError::invalid_input(fmt::format(
          "attribute index {} is out of range for {} attributes", c.attribute, columns)));
    }
  }
  const std::vector<std::size_t> cells = ix.partition.covering_cells(conditions);
  std::size_t matching = 0;
  for (const std::size_t c : cells) {
    if (__builtin_add_overflow(matching, ix.partition.cells[c].points.size(), &matching)) {
      return std::unexpected(PalixError::overflow("matching point count exceeds addressable memory"));
    }
  }
  const PalixBuildParams& p = ix.params;
  const float selectivity = static_cast<float>(matching) / static_cast<float>(ix.store.len);
  const bool exact_band =
      p.metric == kMetricInner || (selectivity < p.sigma_high && selectivity <= p.sigma_low);
  const std::size_t want = std::min(k, matching);
  if (want == 0) return std::vector<SearchHit>{};
  WipingVector<float> normalized;
  std::span<const float> q = query;
  if (p.metric == kMetricCosine) {
    normalized.assign(query.begin(), query.end());
    normalize_rows(normalized, dim);
    q = normalized;
  }
  const std::size_t beam = std::max(k, ef);
  const bool partial = cells.size() >= 2 && p.partial_filter_scan_max != 0 &&
                       cells.size() < ix.partition.cells.size();
  std::vector<SearchHit> hits;
  if (exact_band) {
    hits = palix_search_exact(ix, q, cells, k);
  } else if (matching <= p.scan_only_max_points ||
             (partial && matching <= p.partial_filter_scan_max)) {
    hits = ORV_TRY(palix_search_compressed(ix, q, cells, matching, k, beam)).first;
  } else {
    hits = palix_search_graph(ix, q, cells, k, beam).first;
  }
  if (!exact_band && hits.size() < want) hits = palix_search_exact(ix, q, cells, k);
  return hits;
}

}  // namespace orvanta::ann
