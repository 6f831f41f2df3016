#include "ann/walk_proof.h"

#include <immintrin.h>

#include <algorithm>

#include "ann/neighbor_graph.h"
#include "common/prefetch.h"

namespace orvanta::ann::detail {

namespace {

// Lists fetched this many expansions ahead (their offsets twice as far).
constexpr std::size_t kProofAhead = 8;

void prefetch_list(const NeighborGraph& graph, std::span<const std::uint32_t> queue,
                   std::size_t at) {
  if (at + 2 * kProofAhead < queue.size())
    prefetch_line(graph.offsets.data() + queue[at + 2 * kProofAhead]);
  if (at + kProofAhead < queue.size()) {
    const auto row = graph.row(queue[at + kProofAhead]);
    prefetch_range(row.data(), row.size_bytes());
  }
}

// The keys of the given ascending ranks (0 the smallest) into `values`, as
// sorting the keys and reading those places would give. Radix first: the
// keys are counted by their upper 16 bits, and only the buckets that hold a
// wanted rank are gathered and selected in.
void keys_at_ranks(std::span<const std::uint32_t> keys, std::span<const std::size_t> ranks,
                   std::uint32_t* values, ProofBuffers& buffers) {
  std::vector<std::uint32_t>& counts = buffers.counts;
  counts.assign(std::size_t{1} << 16, 0);
  for (const std::uint32_t k : keys) ++counts[k >> 16];
  std::size_t below = 0, r = 0;
  std::uint32_t bucket[3] = {};
  std::size_t inside[3] = {};  // the rank within its bucket
  for (std::uint32_t b = 0; b < counts.size() && r < ranks.size(); ++b) {
    while (r < ranks.size() && ranks[r] < below + counts[b]) {
      bucket[r] = b;
      inside[r] = ranks[r] - below;
      ++r;
    }
    below += counts[b];
  }
  std::vector<std::uint32_t>& gathered = buffers.order;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    if (i == 0 || bucket[i] != bucket[i - 1]) {
      gathered.clear();
      for (const std::uint32_t k : keys)
        if (k >> 16 == bucket[i]) gathered.push_back(k);
    }
    const auto at = gathered.begin() + static_cast<std::ptrdiff_t>(inside[i]);
    std::nth_element(gathered.begin(), at, gathered.end());
    values[i] = *at;
  }
}

// The two queues of points to expand and the kinds of the points still to
// score.
struct Queues {
  std::uint64_t* unscored;
  std::uint32_t* near;
  std::uint32_t* far;
  std::size_t near_end = 0;
  std::size_t far_end = 0;

  // Scores v: queues it by its kind when it was still to score. Without a
  // branch (whether it was, and of which kind, goes either way at random).
  [[gnu::always_inline]] void score(std::uint32_t v, std::uint32_t first) {
    const std::uint32_t at = v - first;
    std::uint64_t& word = unscored[at / 32];
    const unsigned shift = 2 * (at % 32);
    const std::uint64_t kind = word >> shift & 3;
    word &= ~(std::uint64_t{3} << shift);
    near[near_end] = v;
    near_end += kind & 1;
    far[far_end] = v;
    far_end += kind >> 1;
  }
};

bool wide_filter_available() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return yes;
}

// Queues::score over a row, sixteen entries at a time (with the full-mask
// zeroing forms of the intrinsics: the plain ones trip a false
// uninitialised-value warning in g++ 12): the kinds of sixteen
// points are gathered at once, and only the points still to score (few, once
// the proof is under way) go through score, in row order, so the queues get
// exactly what the plain loop gives them. A row's ids are distinct, so
// clearing one point's bits never changes another's gathered kind.
__attribute__((target("avx512f"))) void score_row_wide(const std::uint32_t* row, std::size_t len,
                                                       std::uint32_t first, Queues& queues) {
  const __m512i base = _mm512_set1_epi32(static_cast<int>(first));
  const __m512i low5 = _mm512_set1_epi32(31);
  const __m512i three = _mm512_set1_epi64(3);
  const auto* words = reinterpret_cast<const long long*>(queues.unscored);
  for (std::size_t i = 0; i < len; i += 16) {
    const auto lanes = static_cast<__mmask16>(len - i >= 16 ? 0xFFFF : (1u << (len - i)) - 1);
    const __m512i at =
        _mm512_maskz_sub_epi32(0xFFFF, _mm512_maskz_loadu_epi32(lanes, row + i), base);
    const __m512i index = _mm512_maskz_srli_epi32(0xFFFF, at, 5);
    const __m512i shift =
        _mm512_maskz_slli_epi32(0xFFFF, _mm512_maskz_and_epi32(0xFFFF, at, low5), 1);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i lo =
        _mm512_mask_i32gather_epi64(zero, static_cast<__mmask8>(lanes),
                                    _mm512_maskz_extracti64x4_epi64(0xFF, index, 0), words, 8);
    const __m512i hi =
        _mm512_mask_i32gather_epi64(zero, static_cast<__mmask8>(lanes >> 8),
                                    _mm512_maskz_extracti64x4_epi64(0xFF, index, 1), words, 8);
    const __m512i kind_lo = _mm512_maskz_and_epi64(
        0xFF,
        _mm512_maskz_srlv_epi64(
            0xFF, lo,
            _mm512_maskz_cvtepu32_epi64(0xFF, _mm512_maskz_extracti64x4_epi64(0xFF, shift, 0))),
        three);
    const __m512i kind_hi = _mm512_maskz_and_epi64(
        0xFF,
        _mm512_maskz_srlv_epi64(
            0xFF, hi,
            _mm512_maskz_cvtepu32_epi64(0xFF, _mm512_maskz_extracti64x4_epi64(0xFF, shift, 1))),
        three);
    unsigned pending = static_cast<unsigned>(_mm512_test_epi64_mask(kind_lo, kind_lo)) |
                       static_cast<unsigned>(_mm512_test_epi64_mask(kind_hi, kind_hi)) << 8;
    for (; pending != 0; pending &= pending - 1)
      queues.score(row[i + static_cast<std::size_t>(__builtin_ctz(pending))], first);
  }
}

}  // namespace

bool proven_cell_nearest(const NeighborGraph& graph, std::uint32_t first,
                         std::span<const std::uint32_t> keys, std::uint32_t medoid,
                         std::size_t beam, std::size_t lc, ProofBuffers& buffers,
                         std::vector<PackedKeyId>& out, std::optional<std::uint32_t>& edge,
                         const std::function<void(std::uint32_t)>& on_edge) {
  edge.reset();
  const std::size_t size = keys.size();
  if (beam == 0 || size <= beam || lc < beam || lc > size) return false;
  // tau: the beam-th smallest key; above: the next one; kappa: the lc-th.
  const std::size_t ranks[3] = {beam - 1, beam, std::max(lc - 1, beam)};
  std::uint32_t at_rank[3];
  keys_at_ranks(keys, ranks, at_rank, buffers);
  const std::uint32_t tau = at_rank[0];
  if (at_rank[1] == tau) return false;
  edge = tau;
  if (on_edge) on_edge(tau);
  const std::uint32_t kappa = lc > beam ? at_rank[2] : tau;
  const std::uint32_t last = first + static_cast<std::uint32_t>(size - 1);
  // Two bits per point of the cell, 32 points to a word, cleared when the
  // point is scored: bit 0 still to score in T, bit 1 still to score among
  // the other sure points. Points of neither kind need no record (scoring
  // them expands nothing); the words are few enough to stay in the nearest
  // cache, unlike the keys.
  std::vector<std::uint64_t>& unscored = buffers.scored;
  unscored.assign((size + 31) / 32, 0);
  for (std::size_t w = 0; w < unscored.size(); ++w) {
    const std::uint32_t* block = keys.data() + 32 * w;
    const std::size_t count = std::min<std::size_t>(32, size - 32 * w);
    std::uint64_t kinds = 0;
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint64_t kind = static_cast<std::uint64_t>(block[j] <= tau) |
                                 static_cast<std::uint64_t>((block[j] > tau) & (block[j] < kappa))
                                     << 1;
      kinds |= kind << (2 * j);
    }
    unscored[w] = kinds;
  }
  const std::size_t words = (size + 63) / 64;
  std::vector<std::uint64_t>& in_cut = buffers.in_cut;
  in_cut.assign(words, 0);
  for (std::size_t w = 0; w < words; ++w) {
    const std::uint32_t* block = keys.data() + 64 * w;
    const std::size_t count = std::min<std::size_t>(64, size - 64 * w);
    std::uint64_t in_t = 0;
    for (std::size_t j = 0; j < count; ++j)
      in_t |= static_cast<std::uint64_t>(block[j] <= tau) << j;
    in_cut[w] = in_t;
  }
  // Each point is queued at most once: both queues are sized to the cell.
  std::vector<std::uint32_t>& near = buffers.near;
  std::vector<std::uint32_t>& far = buffers.far;
  if (near.size() < size) near.resize(size);
  if (far.size() < size) far.resize(size);
  Queues queues{unscored.data(), near.data(), far.data()};
  const bool wide = buffers.wide && wide_filter_available();
  const auto expand = [&](std::uint32_t u) {
    auto row = graph.row(u);
    if (!row.empty() && (row.front() < first || row.back() > last)) {
      const auto lo = std::lower_bound(row.begin(), row.end(), first);
      row = {lo, std::upper_bound(lo, row.end(), last)};
    }
    if (wide)
      score_row_wide(row.data(), row.size(), first, queues);
    else
      for (const std::uint32_t v : row) queues.score(v, first);
  };
  const std::uint32_t medoid_at = medoid - first;
  const std::size_t medoid_in_t = keys[medoid_at] <= tau;
  unscored[medoid_at / 32] &= ~(std::uint64_t{3} << (2 * (medoid_at % 32)));
  expand(medoid);
  std::size_t& near_end = queues.near_end;
  std::size_t& far_end = queues.far_end;
  // Points of T first: most of T is reached through T, the few it misses
  // through the other sure points, in the order they were reached.
  std::size_t next_near = 0, next_far = 0;
  while (medoid_in_t + near_end < beam) {
    if (next_near < near_end) {
      prefetch_list(graph, {near.data(), near_end}, next_near);
      expand(near[next_near++]);
    } else if (next_far < far_end) {
      prefetch_list(graph, {far.data(), far_end}, next_far);
      expand(far[next_far++]);
    } else {
      return false;
    }
  }
  // In id order, so that the re-rank reads the points' vectors ascending.
  for (std::size_t w = 0; w < words; ++w) {
    for (std::uint64_t bits = in_cut[w]; bits != 0; bits &= bits - 1) {
      const std::size_t at = 64 * w + static_cast<std::size_t>(__builtin_ctzll(bits));
      out.push_back(pack_key_id(keys[at], first + static_cast<std::uint32_t>(at)));
    }
  }
  return true;
}

}  // namespace orvanta::ann::detail
