// `@@`: a query tree evaluated against a document, with short-circuit AND and
// OR, prefixes, weight masks and phrase distances.
#include <algorithm>
#include <string_view>

#include "common/stable_sort.h"
#include "sql/fts/match_entries.h"
#include "sql/fts/text_search.h"
#include "sql/fts/tsvector.h"

namespace orvanta::sql::fts {
namespace {

using Entries = std::vector<MatchEntry>;
using Positions = std::vector<std::uint16_t>;

// substr clamps to the length of s, so a shorter string compares unequal, and an empty prefix
// matches everything.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Binary search, so the entries must be in ascending byte order of their lexemes. Nothing here
// sorts them: read_match_document keeps the order in which the reader delivers them.
Entries::const_iterator first_not_less(const Entries& entries, std::string_view text) {
  return std::lower_bound(entries.begin(), entries.end(), text,
                          [](const MatchEntry& e, std::string_view t) { return std::string_view(e.lexeme) < t; });
}

// The result points into entries and stays valid only while that vector is unchanged; null means
// the lexeme is absent.
const MatchEntry* find_entry(const Entries& entries, std::string_view text) {
  const auto it = first_not_less(entries, text);
  return it != entries.end() && it->lexeme == text ? &*it : nullptr;
}

// Answers whether a lexeme occurs without collecting its positions. Lexemes sharing a prefix lie
// side by side in sorted order, starting at the first one not less than the prefix, so a prefix
// query scans forward from there and an exact one looks at a single entry.
Result<bool, SqlError> lexeme_present(const Entries& entries, const TsQueryNode& q, StepPoll& poll) {
  if (entries.empty()) return false;
  Entries::const_iterator first, last;
  if (q.prefix) {
    first = first_not_less(entries, q.text);
    last = entries.end();
  } else {
    const MatchEntry* e = find_entry(entries, q.text);
    if (e == nullptr) return false;
    first = entries.begin() + (e - entries.data());
    last = first + 1;
  }
  if (first == last) return false;
  // Without a weight mask one entry decides: if the first candidate does not begin with the
  // prefix, no later one does, and an exact lookup has already matched.
  if (q.weights == 0) {
    ORV_CHECK(poll.step());
    return !q.prefix || starts_with(first->lexeme, q.text);
  }
  for (auto it = first; it != last; ++it) {
    ORV_CHECK(poll.step());
    // The first lexeme without the prefix ends the run, so the rest of the document need not be
    // scanned.
    if (q.prefix && !starts_with(it->lexeme, q.text)) return false;
    // lexeme_positions differs here: it returns no positions for such an entry, so the lexeme
    // matches alone but not inside a phrase.
    if (it->positions.empty()) return true;  // a stripped lexeme matches any weight
    for (const std::uint16_t v : it->positions) {
      ORV_CHECK(poll.step());
      if (weight_passes(q.weights, v)) return true;
    }
  }
  return false;
}

// Where a phrase occurs: the positions at which its last lexeme stands, and
// its width, the distance from its first lexeme to its last (0 for a
// lexeme). A nested phrase is anchored at its first lexeme, so the outer
// distance counts from there.
struct PhraseMatch {
  Positions ends;
  std::uint32_t width = 0;
};

// The merge of a phrase: each right end whose right operand starts
// `distance` after some left end. With `first_only` it stops at the first.
Result<Positions, SqlError> phrase_merge(const Positions& left, const PhraseMatch& right, std::uint16_t distance,
                                         bool first_only, StepPoll& poll) {
  Positions out;
  std::size_t i = 0, j = 0;
  // The right list holds positions of the last lexeme, so the right operand's width is added to
  // the distance. For 'a' <-> ('b' <2> 'c') the reach is 1 + 2 = 3: with a at 3, c must stand at
  // 6. The sum is 32-bit because distance alone may fill 16 bits.
  const std::uint32_t reach = std::uint32_t{distance} + right.width;
  while (i < left.size() && j < right.ends.size()) {
    ORV_CHECK(poll.step());
    const std::uint32_t target = position_of(left[i]) + reach;
    const std::uint32_t r = position_of(right.ends[j]);
    if (r == target) {
      // Equal stored values in a row are kept once; the same position with another weight is a
      // different value and stays.
      if (out.empty() || out.back() != right.ends[j]) out.push_back(right.ends[j]);
      if (first_only) return out;
      // Only the right side moves on, since the next right end may share this position under
      // another weight and must meet the same left end.
      ++j;
    } else if (r > target) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

Result<PhraseMatch, SqlError> phrase_positions(const TsQueryNode& n, const Entries& entries, StepPoll& poll) {
  ORV_CHECK(poll.step());
  if (n.kind == TsQueryKind::Lexeme) return PhraseMatch{ORV_TRY(lexeme_positions(entries, n, poll)), 0};
  if (n.kind != TsQueryKind::Phrase) {
    // Raised during evaluation, not decoding, so a query holding such a phrase still works
    // wherever short-circuiting skips it.
    return std::unexpected(SqlError::Unsupported{"tsquery: AND/OR/NOT inside phrase operator not supported"});
  }
  const PhraseMatch left = ORV_TRY(phrase_positions(*n.left, entries, poll));
  const PhraseMatch right = ORV_TRY(phrase_positions(*n.right, entries, poll));
  // An inner phrase needs all its ends, as the outer one may fit only a later occurrence; hence
  // first_only is false.
  return PhraseMatch{ORV_TRY(phrase_merge(left.ends, right, n.distance, false, poll)),
                     left.width + n.distance + right.width};
}

// Evaluates a node; the depth is bounded by the query's 64 levels.
Result<bool, SqlError> eval_match_node(const TsQueryNode& n, const MatchDocument& doc, StepPoll& poll) {
  ORV_CHECK(poll.step());
  switch (n.kind) {
    case TsQueryKind::And:
      // A false left side settles the AND, so an error the right side would raise, such as an
      // unsupported phrase, is not reported. OR does the same after a true left side.
      if (!ORV_TRY(eval_match_node(*n.left, doc, poll))) return false;
      return eval_match_node(*n.right, doc, poll);
    case TsQueryKind::Or:
      if (ORV_TRY(eval_match_node(*n.left, doc, poll))) return true;
      return eval_match_node(*n.right, doc, poll);
    // Only a truth value is negated; an error from the child is passed up unchanged. On an empty
    // document a negated lexeme is therefore true.
    case TsQueryKind::Not: return !ORV_TRY(eval_match_node(*n.left, doc, poll));
    case TsQueryKind::Phrase: {
      // Tested only when a phrase is reached, so queries on lexemes alone still run on a document
      // with overflowed positions.
      if (doc.position_overflow) {
        return std::unexpected(SqlError::Unsupported{"tsvector position overflow; phrase queries unreliable"});
      }
      const PhraseMatch left = ORV_TRY(phrase_positions(*n.left, doc.entries, poll));
      const PhraseMatch right = ORV_TRY(phrase_positions(*n.right, doc.entries, poll));
      // At the top of a phrase only its existence matters, so the merge may stop at the first hit.
      return !ORV_TRY(phrase_merge(left.ends, right, n.distance, true, poll)).empty();
    }
    case TsQueryKind::Lexeme: return lexeme_present(doc.entries, n, poll);
  }
  return false;
}

}  // namespace

Result<MatchDocument, SqlError> read_match_document(std::span<const std::uint8_t> tsvector, StepPoll& poll) {
  TsVectorReader reader = ORV_TRY(TsVectorReader::open(tsvector));
  MatchDocument doc;
  doc.position_overflow = reader.position_overflow();
  // The count comes from the stored data, so the reservation is also capped by the input's size: a
  // huge count over few bytes cannot force a huge allocation. It is only a hint, and the vector
  // still grows as needed.
  doc.entries.reserve(std::min<std::uint32_t>(reader.count(), static_cast<std::uint32_t>(tsvector.size() / 4)));
  while (auto record = ORV_TRY(reader.next())) {
    ORV_CHECK(poll.step());
    // The lexeme is copied into a string of its own, so the entries do not depend on the reader,
    // which ends with this function.
    doc.entries.push_back(MatchEntry{std::string(record->lexeme), std::move(record->positions)});
  }
  ORV_CHECK(poll.check());
  return doc;
}

// Collects the positions that pass the weight mask. An exact lexeme keeps its stored order; a
// prefix joins the lists of several entries, which must then be sorted for phrase_merge. For the
// prefix ca, car at 5 and cat at 2 and 7 give 5, 2, 7 and, once sorted, 2, 5, 7.
Result<Positions, SqlError> lexeme_positions(const Entries& entries, const TsQueryNode& q, StepPoll& poll) {
  Positions out;
  if (!q.prefix) {
    if (const MatchEntry* e = find_entry(entries, q.text)) {
      for (const std::uint16_t v : e->positions) {
        ORV_CHECK(poll.step());
        if (weight_passes(q.weights, v)) out.push_back(v);
      }
    }
    return out;
  }
  for (auto it = first_not_less(entries, q.text); it != entries.end() && starts_with(it->lexeme, q.text); ++it) {
    ORV_CHECK(poll.step());
    for (const std::uint16_t v : it->positions) {
      ORV_CHECK(poll.step());
      if (weight_passes(q.weights, v)) out.push_back(v);
    }
  }
  // Weight breaks ties so that identical stored values become neighbours, which std::unique
  // requires.
  const auto order = [](std::uint16_t a, std::uint16_t b) {
    return position_of(a) != position_of(b) ? position_of(a) < position_of(b) : weight_of(a) < weight_of(b);
  };
  const CancelFlag* flag = poll.flag();
  if (!stable_sort_cancellable(out, order, [flag] { return is_cancelled(flag); })) {
    return std::unexpected(cancelled_error());
  }
  // Two lexemes with the prefix at the same position and weight count once, so ranking does not
  // count that place twice.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<bool, SqlError> tsquery_match(std::span<const std::uint8_t> tsvector, std::span<const std::uint8_t> tsquery,
                                     const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  // The query is decoded first, so a malformed query is reported before any of the document is
  // read.
  const TsQueryPtr query = ORV_TRY(tsquery_decode(tsquery, cancel));
  StepPoll poll(cancel);
  const MatchDocument doc = ORV_TRY(read_match_document(tsvector, poll));
  const bool matched = ORV_TRY(eval_match_node(*query, doc, poll));
  ORV_CHECK(poll.check());
  return matched;
}

}  // namespace orvanta::sql::fts
