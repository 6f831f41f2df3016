// TS_RANK (how often the query's lexemes occur) and TS_RANK_CD (how densely
// they occur together).
#include <cmath>

#include "common/stable_sort.h"
#include "sql/fts/match_entries.h"
#include "sql/fts/text_search.h"
#include "sql/fts/tsvector.h"

namespace orvanta::sql::fts {
namespace {

using Positions = std::vector<std::uint16_t>;

// The rank weight of each position weight, D to A.
constexpr double kRankWeights[4] = {0.1, 0.2, 0.4, 1.0};

// The weight sits in the top two bits of a stored position and indexes the table directly, so a D
// occurrence (0) counts 0.1 and an A occurrence (3) counts 1.0.
double rank_weight(std::uint16_t stored) { return kRankWeights[weight_of(stored)]; }

// Adds S x (1 + ln(1 + n)) for every lexeme node under an even number of
// NOTs; S sums the rank weights of its n occurrences.
Result<void, SqlError> rank_terms(const TsQueryNode& n, bool positive, const std::vector<MatchEntry>& entries,
                                  StepPoll& poll, double& score) {
  ORV_CHECK(poll.step());
  switch (n.kind) {
    // Flipping the sign instead of stopping means a lexeme under two NOTs counts again, unlike in
    // cover_terms.
    case TsQueryKind::Not: return rank_terms(*n.left, !positive, entries, poll, score);
    case TsQueryKind::Lexeme: {
      if (!positive) return {};
      const Positions p = ORV_TRY(lexeme_positions(entries, n, poll));
      // An absent lexeme, one whose positions all fail the weight mask and one stored without
      // positions all add nothing.
      if (p.empty()) return {};
      double sum = 0;
      for (const std::uint16_t v : p) {
        ORV_CHECK(poll.step());
        sum += rank_weight(v);
      }
      // Two D occurrences give a sum of 0.2 and a factor of 1 + ln 3, about 2.10, so they add
      // about 0.42.
      score += sum * (1 + std::log(1 + static_cast<double>(p.size())));
      return {};
    }
    // AND, OR and phrase nodes all just add up their two sides; a phrase distance has no effect on
    // this score.
    default:
      ORV_CHECK(rank_terms(*n.left, positive, entries, poll, score));
      return rank_terms(*n.right, positive, entries, poll, score);
  }
}

// The position lists of the lexeme nodes outside every NOT, in walk order.
Result<void, SqlError> cover_terms(const TsQueryNode& n, const std::vector<MatchEntry>& entries, StepPoll& poll,
                                   std::vector<Positions>& terms) {
  ORV_CHECK(poll.step());
  switch (n.kind) {
    case TsQueryKind::Not: return {};
    case TsQueryKind::Lexeme: terms.push_back(ORV_TRY(lexeme_positions(entries, n, poll))); return {};
    default:
      ORV_CHECK(cover_terms(*n.left, entries, poll, terms));
      return cover_terms(*n.right, entries, poll, terms);
  }
}

// One occurrence of one term: the term's index in the list, the bare position for ordering and
// width, and the stored value, which still carries the weight.
struct CoverEvent {
  std::size_t term;
  std::uint16_t position;
  std::uint16_t stored;
};

// The highest density (rank weights of a window over its width) among the
// windows that hold every term.
Result<double, SqlError> cover_density(const std::vector<Positions>& terms, StepPoll& poll) {
  // A query with no lexeme outside a NOT has nothing to cover and scores 0.
  if (terms.empty()) return 0.0;
  for (const Positions& t : terms) {
    // One term without positions rules out a full window, so the score is 0 even when that term
    // was only one side of an OR.
    if (t.empty()) return 0.0;
  }
  std::vector<CoverEvent> events;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    for (const std::uint16_t v : terms[t]) {
      ORV_CHECK(poll.step());
      events.push_back({t, position_of(v), v});
    }
  }
  const CancelFlag* flag = poll.flag();
  // The sort merges the per-term lists into one sequence by position, which the sliding window
  // below depends on.
  if (!stable_sort_cancellable(events, [](const CoverEvent& a, const CoverEvent& b) { return a.position < b.position; },
                               [flag] { return is_cancelled(flag); })) {
    return std::unexpected(cancelled_error());
  }
  std::vector<std::size_t> counts(terms.size(), 0);
  std::size_t covered = 0, left = 0;
  double best = 0;
  for (std::size_t right = 0; right < events.size(); ++right) {
    ORV_CHECK(poll.step());
    // covered counts the distinct terms in the window, so it rises only when a term's count leaves
    // zero.
    if (++counts[events[right].term] == 1) ++covered;
    if (covered < terms.size()) continue;
    // The window holds every term here. Each pass scores it and then drops its leftmost event,
    // until a term is lost and right has to advance again. Since the last event cannot go without
    // losing its term, left never moves beyond right + 1.
    while (true) {
      double sum = 0;
      for (std::size_t k = left; k <= right; ++k) {
        ORV_CHECK(poll.step());
        sum += rank_weight(events[k].stored);
      }
      // The + 1 counts both end positions, so the width is at least 1. Two D events at positions 3
      // and 5 give 0.2 / 3, about 0.067.
      const double width = static_cast<double>(events[right].position - events[left].position + 1);
      best = std::max(best, sum / width);
      const std::size_t gone = events[left++].term;
      if (--counts[gone] == 0) {
        covered = terms.size() - 1;
        break;
      }
    }
  }
  return best;
}

// Applies the requested divisors one after another, so several flags combine. Length is the number
// of stored positions, so a lexeme without positions adds nothing to it but still counts as a
// unique word. The guards keep an empty document away from a zero divisor or the logarithm of 0.
double normalise(double x, std::int64_t flags, const std::vector<MatchEntry>& entries) {
  double length = 0;
  for (const MatchEntry& e : entries) length += static_cast<double>(e.positions.size());
  const auto unique = static_cast<double>(entries.size());
  if ((flags & kRankByLogLength) != 0 && length > 1) x /= std::log(length) + 1;
  if ((flags & kRankByLength) != 0 && length > 0) x /= length;
  if ((flags & kRankByUniqueWords) != 0 && unique > 0) x /= unique;
  if ((flags & kRankByLogUniqueWords) != 0 && unique > 1) x /= std::log(unique) + 1;
  // This step comes last because it maps the finished score into the range from 0 to below 1: 3
  // becomes 0.75.
  if ((flags & kRankToUnitRange) != 0) x /= 1 + x;
  return x;
}

}  // namespace

Result<double, SqlError> ts_rank(std::span<const std::uint8_t> tsvector, std::span<const std::uint8_t> tsquery,
                                 std::int64_t flags, bool cover_density_rank, const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  StepPoll poll(cancel);
  // The document is read before the query is decoded, so when both are malformed the document's
  // error is returned.
  const MatchDocument doc = ORV_TRY(read_match_document(tsvector, poll));
  const TsQueryPtr query = ORV_TRY(tsquery_decode(tsquery, cancel));
  double score = 0;
  if (cover_density_rank) {
    std::vector<Positions> terms;
    ORV_CHECK(cover_terms(*query, doc.entries, poll, terms));
    score = ORV_TRY(cover_density(terms, poll));
  } else {
    ORV_CHECK(rank_terms(*query, true, doc.entries, poll, score));
  }
  ORV_CHECK(poll.check());
  return normalise(score, flags, doc.entries);
}

}  // namespace orvanta::sql::fts
