/*
 * Ranks a recall's candidate window and turns the best candidates into hits. component_scores
 * gives each candidate one fused score; score_candidates ranks by it directly, while
 * fuse_reranker_scores uses it to trim an oversized window and as one of the two rankings in Rrf.
 * Sorting works on candidate positions, and scores stay indexed by position, so a record moves
 * into a hit only once the order is settled. fuse_reranker_scores does not test rrf_k, so
 * check_rrf_constant has to pass first.
 */
#include "mem/recall/fusion.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "common/stable_sort.h"
#include "mem/model_interfaces.h"

namespace orvanta::mem {

namespace {

// The smallest normalisation range, 2^-23.
constexpr float kMinRange = 1.1920929e-7f;
// With kHalfLifeDays this makes recency exp(-ln2 * days / 30): 0.5 at 30 days, 0.25 at 60.
constexpr float kLn2 = 0.6931472f;
constexpr float kHalfLifeDays = 30.0f;
constexpr float kMicrosPerSecond = 1000000.0f;
constexpr float kSecondsPerDay = 86400.0f;
constexpr const char* kRrfConstant = "reranker RRF constant";
// Has to equal the number of reciprocal terms that fuse_reranker_scores adds up per candidate.
constexpr int kRrfRankings = 2;

// A range raised to at least 2^-23 (a NaN range too).
float floored_range(float range) { return range >= kMinRange ? range : kMinRange; }

// (top - value) / range, or in f64 over the unrounded range when the f32
// difference overflowed.
float normalised(float value, float low, float high, float range, bool from_top) {
  const float numerator = from_top ? high - value : value - low;
  // With low -3e38 and high 3e38 the f32 range is infinite, and dividing by it would give 0 or
  // NaN. In f64 a value of 0 comes out as 3e38 / 6e38 = 0.5.
  if (std::isinf(range)) {
    const double wide = from_top ? static_cast<double>(high) - value
                                 : static_cast<double>(value) - low;
    return static_cast<float>(wide / (static_cast<double>(high) - low));
  }
  return numerator / range;
}

float recency(std::int64_t anchor, std::int64_t created_at) {
  std::int64_t age = 0;
  // The subtraction overflows upwards only for a negative created_at, which then counts as the
  // greatest age. An overflow downwards means a creation far after the anchor, and the clamp below
  // turns it into age 0.
  if (__builtin_sub_overflow(anchor, created_at, &age))
    age = created_at < 0 ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
  if (age < 0) age = 0;
  return std::exp((((static_cast<float>(age) / kMicrosPerSecond) / kSecondsPerDay) * -kLn2) /
                  kHalfLifeDays);
}

UnsealedAtom hit_from(RecallCandidate&& candidate, float relevance) {
  UnsealedAtom hit;
  // Moves only the shared text base; the plain fields read below are not part of that move and
  // still hold their values.
  static_cast<AtomTextFields&>(hit) = std::move(static_cast<AtomTextFields&>(candidate));
  hit.id = candidate.id;
  hit.importance = candidate.importance;
  hit.confidence = candidate.confidence;
  hit.relevance = relevance;
  hit.distance = candidate.distance;
  hit.created_at = candidate.created_at;
  hit.expires_at = candidate.expires_at;
  hit.immutable = candidate.immutable;
  return hit;
}

// The first `k` candidates in `order` as hits with their scores; the others
// are released (wiped) with the list.
std::vector<UnsealedAtom> take_hits(std::vector<RecallCandidate> candidates,
                                    std::span<const std::size_t> order,
                                    std::span<const float> scores, std::uint64_t k) {
  std::vector<UnsealedAtom> hits;
  // The minimum is taken in 64 bits before narrowing, so a huge k cannot wrap. A k of 0 gives no
  // hits.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, order.size()));
  hits.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i)
    hits.push_back(hit_from(std::move(candidates[order[i]]), scores[order[i]]));
  return hits;
}

// Candidate positions by score, higher first; equal scores (or NaN) by
// `tie(a, b)`. Positions are sorted, not the records, so no record moves.
template <class Tie>
std::vector<std::size_t> ranked_positions(std::span<const float> scores, Tie tie) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A NaN is neither greater nor smaller than another score, so it falls through to `tie`. Such an
  // order need not be transitive, which is why score_candidates keeps NaN scores away from
  // std::partial_sort.
  stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (scores[a] > scores[b]) return true;
    if (scores[b] > scores[a]) return false;
    return tie(a, b);
  });
  return order;
}

// Positions ordered by score, higher first; equal scores (or NaN) by lower
// position.
std::vector<std::size_t> positions_by_score(std::span<const float> scores) {
  return ranked_positions(scores, [](std::size_t a, std::size_t b) { return a < b; });
}

// The 0-based rank of each position in `order`.
std::vector<float> ranks_of(std::span<const std::size_t> order) {
  // Inverts the order: {2, 0, 1} gives ranks {1, 2, 0}. `order` must hold each position exactly
  // once.
  std::vector<float> ranks(order.size());
  for (std::size_t rank = 0; rank < order.size(); ++rank)
    ranks[order[rank]] = static_cast<float>(rank);
  return ranks;
}

Result<void, EmbedError> check_reranker_scores(std::span<const float> scores,
                                               std::size_t passages) {
  // The length is tested first because the scores are later indexed by candidate position.
  // Refusing non-finite values also keeps NaN out of the reranker's ranking.
  if (scores.size() != passages)
    return std::unexpected(EmbedError::backend(
        fmt::format("reranker returned {} scores for {} passages", scores.size(), passages)));
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (!std::isfinite(scores[i]))
      return std::unexpected(
          EmbedError::backend(fmt::format("reranker returned a non-finite score for passage {}", i)));
  }
  return {};
}

}  // namespace

std::vector<float> component_scores(std::span<const RecallCandidate> candidates,
                                    const FusionWeights& weights, std::int64_t as_of_micros) {
  std::vector<float> fused;
  if (candidates.empty()) return fused;
  // Left empty when no candidate has a distance; the 0 bounds taken then are not used, as the
  // semantic part is 0 without a distance.
  std::optional<float> dmin;
  std::optional<float> dmax;
  float kmax = 0.0f;
  float smin = std::numeric_limits<float>::max();
  float smax = -std::numeric_limits<float>::max();
  for (const RecallCandidate& candidate : candidates) {
    if (candidate.distance) {
      // fmin and fmax return the other operand when one is NaN, so a NaN distance does not
      // displace a numeric bound.
      dmin = dmin ? std::fmin(*dmin, *candidate.distance) : *candidate.distance;
      dmax = dmax ? std::fmax(*dmax, *candidate.distance) : *candidate.distance;
    }
    kmax = std::fmax(kmax, candidate.keyword);
    smin = std::fmin(smin, candidate.importance);
    smax = std::fmax(smax, candidate.importance);
  }
  const float low = dmin.value_or(0.0f);
  const float high = dmax.value_or(0.0f);
  // In a window of one candidate both ranges are 0 and get floored, so semantic and importance are
  // 0 / 2^-23 = 0 and only keyword and recency can separate its score from 0.
  const float distance_range = floored_range(high - low);
  const float importance_range = floored_range(smax - smin);

  fused.reserve(candidates.size());
  for (const RecallCandidate& candidate : candidates) {
    // Measured from the top, so nearer is higher: distances 0.2, 0.4 and 0.6 give about 1, 0.5 and
    // 0.
    const float semantic =
        candidate.distance ? normalised(*candidate.distance, low, high, distance_range, true)
                           : 0.0f;
    const float keyword = kmax > 0.0f ? candidate.keyword / kmax : 0.0f;
    const float recent = recency(as_of_micros, candidate.created_at);
    const float important =
        normalised(candidate.importance, smin, smax, importance_range, false);
    // The grouping is part of the result: f32 addition is not associative, and another order could
    // change the last bit and with it a tie.
    fused.push_back(((semantic * weights.semantic + keyword * weights.keyword) +
                     recent * weights.recency) +
                    important * weights.importance);
  }
  return fused;
}

std::vector<UnsealedAtom> score_candidates(std::vector<RecallCandidate> candidates,
                                           const FusionWeights& weights,
                                           std::int64_t as_of_micros, std::uint64_t k) {
  if (candidates.empty()) return {};
  const std::vector<float> fused = component_scores(candidates, weights, as_of_micros);
  const bool semantic_counts = weights.semantic > 0.0f;
  const auto tie = [&](std::size_t a, std::size_t b) {
    const bool a_near = candidates[a].distance.has_value();
    // The farthest candidate with a distance has a semantic part of 0, just like one without a
    // distance, so equal totals can pair the two kinds.
    if (semantic_counts && a_near != candidates[b].distance.has_value()) return a_near;
    return candidates[a].id < candidates[b].id;
  };
  // Without a NaN score the order is total (ids are unique in a window), so
  // the first k of the sorted list are the first k of a partial sort.
  if (k < fused.size() && std::none_of(fused.begin(), fused.end(), [](float x) { return std::isnan(x); })) {
    std::vector<std::size_t> order(fused.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(k);
    std::partial_sort(order.begin(), first, order.end(), [&](std::size_t a, std::size_t b) {
      if (fused[a] != fused[b]) return fused[a] > fused[b];
      return tie(a, b);
    });
    // partial_sort leaves everything from `first` on in no particular order, so it is cut off.
    order.erase(first, order.end());
    return take_hits(std::move(candidates), order, fused, k);
  }
  // Taken when k covers the whole window or some score is NaN.
  const std::vector<std::size_t> order = ranked_positions(fused, tie);
  return take_hits(std::move(candidates), order, fused, k);
}

Result<void, MemoryError> check_rrf_constant(RerankStrategy strategy, float rrf_k) {
  if (strategy != RerankStrategy::Rrf) return {};
  if (!std::isfinite(rrf_k) || !(rrf_k > 0.0f))
    return std::unexpected(
        invalid(fmt::format("{} must be finite and greater than zero", kRrfConstant)));
  // Rank 0 gives the largest term, and one candidate may lead both rankings. At rrf_k = 4e-39 one
  // term is 2.5e38 and still finite, but two of them overflow f32.
  const float largest = 1.0f / rrf_k;
  if (std::isinf(largest) || std::isinf(static_cast<float>(kRrfRankings) * largest))
    return std::unexpected(
        invalid(fmt::format("{} exceeds the finite score range for {} contributing rankings",
                            kRrfConstant, kRrfRankings)));
  return {};
}

Result<std::vector<UnsealedAtom>, EmbedError> fuse_reranker_scores(
    Reranker& reranker, std::vector<RecallCandidate> candidates, const FusionWeights& weights,
    std::int64_t as_of_micros, RerankStrategy strategy, float rrf_k, std::string_view query_text,
    std::uint64_t k, const CancelTokenRef& cancel) {
  if (candidates.empty()) return std::vector<UnsealedAtom>{};

  std::vector<float> fused;
  if (candidates.size() > kMaxRerankPassages) {
    // Scored over the whole window before trimming, so the kept scores stay normalised against the
    // dropped candidates too.
    const std::vector<float> all = component_scores(candidates, weights, as_of_micros);
    std::vector<std::size_t> kept = positions_by_score(all);
    kept.resize(kMaxRerankPassages);
    std::sort(kept.begin(), kept.end());
    std::vector<RecallCandidate> selected;
    selected.reserve(kept.size());
    for (std::size_t position : kept) {
      // The record and its score are appended together, which keeps `fused` aligned with the new
      // positions.
      selected.push_back(std::move(candidates[position]));
      fused.push_back(all[position]);
    }
    candidates = std::move(selected);  // the dropped ones are wiped here
  } else if (strategy == RerankStrategy::Rrf) {
    fused = component_scores(candidates, weights, as_of_micros);
  }

  // These are views into the candidates' texts, so they are built after the trimming and the
  // records must stay in place until the reranker returns.
  std::vector<std::string_view> passages;
  passages.reserve(candidates.size());
  for (const RecallCandidate& candidate : candidates) passages.push_back(candidate.text);
  const std::vector<float> scores =
      ORV_TRY(reranker.rerank_with_cancel(query_text, passages, cancel.get()));
  ORV_CHECK(check_reranker_scores(scores, passages.size()));
  // Drops the views before take_hits moves the texts they point into.
  passages.clear();

  std::vector<float> final_scores = scores;
  if (strategy == RerankStrategy::Rrf) {
    const std::vector<float> fused_rank = ranks_of(positions_by_score(fused));
    const std::vector<float> reranker_rank = ranks_of(positions_by_score(scores));
    // With rrf_k = 60, fused rank 0 and reranker rank 2 give 1/60 + 1/62, about 0.0328.
    for (std::size_t i = 0; i < final_scores.size(); ++i)
      final_scores[i] = 1.0f / (rrf_k + fused_rank[i]) + 1.0f / (rrf_k + reranker_rank[i]);
  }

  // Exact ties are common in Rrf: ranks (0, 1) and (1, 0) add up to the same score, and the
  // smaller id then wins.
  const std::vector<std::size_t> order =
      ranked_positions(final_scores, [&](std::size_t a, std::size_t b) {
        return candidates[a].id < candidates[b].id;
      });
  return take_hits(std::move(candidates), order, final_scores, k);
}

}  // namespace orvanta::mem
