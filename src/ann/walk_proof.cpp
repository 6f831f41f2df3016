#include "ann/walk_proof.h"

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

}  // namespace

bool proven_cell_nearest(const NeighborGraph& graph, std::uint32_t first,
                         std::span<const std::uint32_t> keys, std::uint32_t medoid,
                         std::size_t beam, std::size_t lc, ProofBuffers& buffers,
                         std::vector<PackedKeyId>& out) {
  const std::size_t size = keys.size();
  if (beam == 0 || size <= beam || lc < beam || lc > size) return false;
  // tau: the beam-th smallest key; above: the next one; kappa: the lc-th.
  const std::size_t ranks[3] = {beam - 1, beam, std::max(lc - 1, beam)};
  std::uint32_t at_rank[3];
  keys_at_ranks(keys, ranks, at_rank, buffers);
  const std::uint32_t tau = at_rank[0];
  if (at_rank[1] == tau) return false;
  const std::uint32_t kappa = lc > beam ? at_rank[2] : tau;
  const std::uint32_t last = first + static_cast<std::uint32_t>(size - 1);
  // Two bits per point of the cell, cleared when the point is scored: still
  // to score in T, still to score among the other sure points. Points of
  // neither kind need no record (scoring them expands nothing); the two
  // bitmaps are small enough to stay in the nearest cache, unlike the keys.
  std::vector<std::uint64_t>& unscored = buffers.scored;
  const std::size_t words = (size + 63) / 64;
  unscored.assign(2 * words, 0);
  std::vector<std::uint64_t>& in_cut = buffers.in_cut;
  in_cut.assign(words, 0);
  for (std::size_t w = 0; w < words; ++w) {
    const std::uint32_t* block = keys.data() + 64 * w;
    const std::size_t count = std::min<std::size_t>(64, size - 64 * w);
    std::uint64_t in_t = 0, sure = 0;
    for (std::size_t j = 0; j < count; ++j) {
      in_t |= static_cast<std::uint64_t>(block[j] <= tau) << j;
      sure |= static_cast<std::uint64_t>((block[j] > tau) & (block[j] < kappa)) << j;
    }
    unscored[2 * w] = in_t;
    unscored[2 * w + 1] = sure;
    in_cut[w] = in_t;
  }
  // Each point is queued at most once: both queues are sized to the cell
  // and filled without a branch per neighbour (whether a neighbour is still
  // to score, and of which kind, goes either way at random).
  std::vector<std::uint32_t>& near = buffers.near;
  std::vector<std::uint32_t>& far = buffers.far;
  if (near.size() < size) near.resize(size);
  if (far.size() < size) far.resize(size);
  std::size_t near_end = 0, far_end = 0;
  const auto expand = [&](std::uint32_t u) {
    auto row = graph.row(u);
    if (!row.empty() && (row.front() < first || row.back() > last)) {
      const auto lo = std::lower_bound(row.begin(), row.end(), first);
      row = {lo, std::upper_bound(lo, row.end(), last)};
    }
    for (const std::uint32_t v : row) {
      const std::uint32_t at = v - first;
      std::uint64_t* pair = unscored.data() + 2 * (at / 64);
      const std::uint64_t bit = std::uint64_t{1} << (at % 64);
      const bool in_t = (pair[0] & bit) != 0;
      const bool sure = (pair[1] & bit) != 0;
      pair[0] &= ~bit;
      pair[1] &= ~bit;
      near[near_end] = v;
      near_end += in_t;
      far[far_end] = v;
      far_end += sure;
    }
  };
  const std::uint32_t medoid_at = medoid - first;
  const std::size_t medoid_in_t = keys[medoid_at] <= tau;
  unscored[2 * (medoid_at / 64)] &= ~(std::uint64_t{1} << (medoid_at % 64));
  unscored[2 * (medoid_at / 64) + 1] &= ~(std::uint64_t{1} << (medoid_at % 64));
  expand(medoid);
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
