/*
 * Answers a SELECT whose WHERE clause is one full-text match from posting lists of the index,
 * without fetching a table row. Both entry points first test the statement's shape and return an
 * empty optional for one they do not cover; an engaged result, even with zero rows, is a final
 * answer. The match scan intersects the terms' key lists, or checks a phrase on stored positions,
 * then builds rows that hold just key cells and sends them through the SELECT pipeline. The ranked
 * scan walks its posting lists side by side, scores each common document and keeps the best in a
 * bounded heap. Long loops poll for cancellation, which surfaces as an Interrupted error and not
 * as "not applicable".
 */
#include "sql/select/fused/fts_fused_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "common/identifier.h"
#include "common/storage_error.h"
#include "sql/frontend/query.h"
#include "sql/fts/fts_common.h"
#include "sql/fts/tsquery.h"
#include "sql/fts/tsvector.h"
#include "sql/plan/access_path.h"
#include "sql/plan/phrase_plan.h"
#include "sql/plan/posting_collectors.h"
#include "sql/plan/sort_limit.h"
#include "sql/select/fused/fused_plan.h"
#include "sql/select/output_columns.h"
#include "sql/select/post_scan_pipeline.h"

namespace orvanta::sql::select {

namespace {

using frontend::BinaryOperator;
using frontend::SelectStmt;
using plan::InvertedScan;
using plan::QueryResult;

// The value of InvertedScan::kind that full_text_path accepts; a path of another kind is turned
// away there.
constexpr std::uint8_t kFtsKind = 1;
// A phrase over positions a tsvector of the same text could not hold as they
// are (past 16,383, or past 255 occurrences of one lexeme) is left to the
// general road, which reads the document itself.
constexpr std::size_t kTsVectorPositionsPerLexeme = 255;

using NotApplicable = std::optional<QueryResult>;

SqlError fused_interrupted() { return SqlError(StorageError::Interrupted{}); }

// Combines the caller's flag with the source's own interruption. Helpers that receive no source,
// such as intersect_lists and ts_rank_score, poll the flag alone.
bool stopped(const CancelFlag* cancel, plan::EntrySource& source) {
  return is_cancelled(cancel) || source.interrupted();
}

// Drops any qualifier and yields the bare name. The callers run after plain_filtered_select has
// ruled out joins, so one table is in play.
std::optional<std::string_view> column_name(const Expr& e) {
  if (const auto* c = e.as<Expr::Column>()) return c->name;
  if (const auto* q = e.as<Expr::QualifiedColumn>()) return q->column;
  return std::nullopt;
}

// Returns an index into table.columns, the same numbering that primary_key uses, which lets
// is_key_reference compare the two directly.
std::optional<std::size_t> table_column(const TableSchema& table, std::string_view name) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (eq_ignore_ascii_case(table.columns[i].name, name)) return i;
  }
  return std::nullopt;
}

// A reference to one of the primary-key columns.
bool is_key_reference(const Expr& e, const TableSchema& table) {
  const auto name = column_name(e);
  if (!name) return false;
  const auto column = table_column(table, *name);
  if (!column) return false;
  const auto& pk = table.primary_key;
  return std::find(pk.begin(), pk.end(), *column) != pk.end();
}

// COUNT(*), or COUNT, MIN, MAX, SUM or AVG of one key column, without
// DISTINCT or FILTER: an aggregate the matching keys alone answer.
bool key_aggregate(const Expr& e, const TableSchema& table) {
  if (e.is<Expr::CountStar>()) return true;
  const auto* f = e.as<Expr::Function>();
  if (f == nullptr || f->distinct || f->filter || f->args.size() != 1) return false;
  static constexpr std::string_view kNames[] = {"count", "min", "max", "sum", "avg"};
  const bool named = std::any_of(std::begin(kNames), std::end(kNames),
                                 [&](std::string_view n) { return eq_ignore_ascii_case(f->name, n); });
  return named && is_key_reference(f->args[0], table);
}

// One table, one WHERE clause, nothing that groups, dedupes or windows.
bool plain_filtered_select(const SelectStmt& s) {
  // The where_clause test also guards full_text_path, which dereferences the clause without
  // looking.
  if (!s.joins.empty() || !s.group_by.empty() || s.distinct || s.having || s.from_subquery ||
      s.from_json_table || !s.where_clause) {
    return false;
  }
  return std::none_of(s.columns.begin(), s.columns.end(), [](const frontend::SelectItem& item) {
    const auto* e = item.expression();
    // An item without an expression passes here; both entry points refuse it later, when they go
    // through the select list.
    return e != nullptr && plan::expr_contains_window_function(e->expr);
  });
}

std::optional<InvertedScan> full_text_path(const TableSchema& table, const SelectStmt& select) {
  // Cheap tests before the planner runs: a top-level `@@` and a full-text index.
  const auto* match = select.where_clause->as<Expr::BinaryOp>();
  // The operator does not settle that this is a full-text match, so the index kind is tested next
  // and the kind of the planned path after that.
  if (match == nullptr || match->op != BinaryOperator::JsonPathMatch) return std::nullopt;
  if (std::none_of(table.indexes.begin(), table.indexes.end(),
                   [](const IndexSchema& i) { return i.kind.tag == IndexKind::Tag::Fts; })) {
    return std::nullopt;
  }
  // The last argument allows the planner to choose an inverted index. It may still settle on
  // another path, hence the checks that follow.
  plan::AccessPath path = plan::plan_access_path(table, &*select.where_clause, true);
  auto* inverted = std::get_if<InvertedScan>(&path);
  if (inverted == nullptr || inverted->kind != kFtsKind) return std::nullopt;
  return std::move(*inverted);
}

// Intersects ascending lists of keys (encoded keys or doc ids), shortest first.
template <class T, class KeyOf, class Merge>
Result<void, SqlError> intersect_lists(std::vector<std::vector<T>>& lists, std::vector<T>& result, KeyOf key_of,
                                       Merge merge, const CancelFlag* cancel) {
  // Needs at least one list, and each list ascending by key_of; the lists are consumed. Starting
  // with the shortest keeps the running result, which can only shrink, as small as possible.
  // Example: {2,5,9} against {1,5,9,12} skips 1, then 2, and keeps 5 and 9.
  ORV_CHECK(plan::sort_interruptible(lists, [](const auto& a, const auto& b) { return a.size() < b.size(); }, cancel));
  result = std::move(lists[0]);
  std::uint64_t steps = 0;
  for (std::size_t l = 1; l < lists.size() && !result.empty(); ++l) {
    if (l % 256 == 0 && is_cancelled(cancel)) return std::unexpected(fused_interrupted());
    std::vector<T> out;
    // An intersection cannot be longer than its shorter input, so `out` does not reallocate while
    // it fills.
    out.reserve(std::min(result.size(), lists[l].size()));
    std::size_t i = 0, j = 0;
    while (i < result.size() && j < lists[l].size()) {
      // `steps` runs on across lists, so many short merges are polled as regularly as one long
      // merge.
      if (steps++ % 256 == 0 && is_cancelled(cancel)) return std::unexpected(fused_interrupted());
      const auto& a = key_of(result[i]);
      const auto& b = key_of(lists[l][j]);
      if (a < b) {
        ++i;
      } else if (b < a) {
        ++j;
      } else {
        // The merge has to come before the move on the next line, which empties result[i]; that
        // element is not read again because i then advances.
        merge(result[i], lists[l][j]);
        out.push_back(std::move(result[i]));
        ++i;
        ++j;
      }
    }
    result = std::move(out);
  }
  return {};
}

// A phrase candidate: its key and the position words of each place.
struct PhraseCandidate {
  // The key is owned, while the slots are views into the posting entries that phrase_keys keeps in
  // `postings`. Those entries must outlive every candidate.
  KeyBuffer key;
  std::vector<std::span<const std::uint16_t>> slots;
};

// Keys of the rows that hold the phrase, or none when a candidate's
// positions are beyond what the index can answer for.
Result<std::optional<std::vector<KeyBuffer>>, SqlError> phrase_keys(plan::EntrySource& source,
                                                                    const InvertedScan& path,
                                                                    const fts::TsQueryNode& tree,
                                                                    const CancelFlag* cancel) {
  // One entry per place in the phrase, repeats included. The slots of a candidate are indexed by
  // these places.
  const std::vector<std::string> lexemes = plan::collect_phrase_lexemes(tree);
  const plan::PhrasePlan phrase = plan::build_phrase_plan(tree, lexemes);
  // One list per distinct lexeme, tagged with its first place.
  std::vector<std::vector<std::pair<KeyBuffer, plan::PositionWords>>> postings;
  std::vector<std::vector<PhraseCandidate>> lists;
  // There is at most one posting list per place, so `postings` does not grow beyond this
  // reservation while candidates hold views into it.
  postings.reserve(lexemes.size());
  for (std::size_t place = 0; place < lexemes.size(); ++place) {
    if (place % 256 == 0 && stopped(cancel, source)) return std::unexpected(fused_interrupted());
    // A lexeme already met at an earlier place is not scanned again, and its later slot stays
    // empty. For the lexemes a, b, a, two lists are built and slots[2] has no positions of its
    // own.
    if (std::find(lexemes.begin(), lexemes.begin() + static_cast<std::ptrdiff_t>(place), lexemes[place]) !=
        lexemes.begin() + static_cast<std::ptrdiff_t>(place)) {
      continue;
    }
    auto& entries = postings.emplace_back();
    ORV_CHECK(plan::scan_term_key_positions(source, path.index_table, plan::lexeme_prefix(lexemes[place]), cancel,
                                            entries));
    // A lexeme without entries means no row can hold the phrase. The engaged, empty vector says
    // so; a disengaged optional would send the statement to the general road instead.
    if (entries.empty()) return std::optional<std::vector<KeyBuffer>>(std::vector<KeyBuffer>{});
    auto& list = lists.emplace_back();
    list.reserve(entries.size());
    for (auto& [key, words] : entries) {
      PhraseCandidate c{std::move(key), std::vector<std::span<const std::uint16_t>>(lexemes.size())};
      // Only the key was moved out of the entry. The words stay in `postings`, and the slot points
      // at them there.
      c.slots[place] = words;
      list.push_back(std::move(c));
    }
  }
  std::vector<PhraseCandidate> candidates;
  ORV_CHECK(intersect_lists(
      lists, candidates, [](const PhraseCandidate& c) -> const KeyBuffer& { return c.key; },
      [](PhraseCandidate& into, const PhraseCandidate& from) {
        // Each list filled just the slot of its own lexeme, so copying the non-empty slots gathers
        // the positions of all distinct lexemes in the surviving candidate.
        for (std::size_t s = 0; s < from.slots.size(); ++s) {
          if (!from.slots[s].empty()) into.slots[s] = from.slots[s];
        }
      },
      cancel));
  std::vector<KeyBuffer> keys;
  std::vector<std::uint16_t> ends;
  std::uint64_t steps = 0;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    if (c % 256 == 0 && stopped(cancel, source)) return std::unexpected(fused_interrupted());
    for (const auto& slot : candidates[c].slots) {
      // One such candidate gives up the whole query, not just its row: the keys found so far are
      // dropped and the caller reports "not applicable".
      if (slot.size() > kTsVectorPositionsPerLexeme) return std::optional<std::vector<KeyBuffer>>();
      for (const std::uint16_t w : slot) {
        if (fts::position_of(w) >= fts::kMaxPosition) return std::optional<std::vector<KeyBuffer>>();
      }
    }
    // The phrase occurs in the row when `ends` comes back non-empty. The vector and the step
    // counter are shared by all candidates, which spares an allocation for each one.
    ORV_CHECK(plan::eval_phrase_plan(phrase, candidates[c].slots, cancel, steps, ends));
    if (!ends.empty()) keys.push_back(std::move(candidates[c].key));
  }
  return std::optional<std::vector<KeyBuffer>>(std::move(keys));
}

// The keys in every term's list: encoded keys, or doc ids (`DocIds`) for a
// one-column INTEGER key, which compare and copy more cheaply.
template <bool DocIds>
auto and_keys(plan::EntrySource& source, const InvertedScan& path, const CancelFlag* cancel) {
  using Key = std::conditional_t<DocIds, std::int64_t, KeyBuffer>;
  using Out = Result<std::vector<Key>, SqlError>;
  // Needs at least one term, as intersect_lists reads the first list unconditionally.
  std::vector<std::vector<Key>> lists;
  lists.reserve(path.terms.size());
  for (std::size_t t = 0; t < path.terms.size(); ++t) {
    if (t % 256 == 0 && stopped(cancel, source)) return Out(std::unexpected(fused_interrupted()));
    const KeyBuffer prefix = plan::lexeme_prefix(
        std::string_view(reinterpret_cast<const char*>(path.terms[t].data()), path.terms[t].size()));
    auto& list = lists.emplace_back();
    Result<void, SqlError> scanned = [&] {
      // The branch is chosen at compile time because `list` has a different element type in each
      // instantiation, and each scan function fills just one of them.
      if constexpr (DocIds) {
        return plan::scan_term_doc_ids(source, path.index_table, prefix, cancel, list);
      } else {
        return plan::scan_term_keys(source, path.index_table, prefix, cancel, list);
      }
    }();
    if (!scanned) return Out(std::unexpected(std::move(scanned).error()));
    // One term without entries already decides the AND: the result is empty and the remaining
    // terms are not scanned.
    if (list.empty()) return Out(std::vector<Key>{});
  }
  std::vector<Key> keys;
  // The elements are the keys themselves and carry nothing else, so there is nothing to merge when
  // two are equal.
  auto merged = intersect_lists(
      lists, keys, [](const Key& k) -> const Key& { return k; }, [](Key&, const Key&) {}, cancel);
  if (!merged) return Out(std::unexpected(std::move(merged).error()));
  return Out(std::move(keys));
}

bool integer_key(const TableSchema& table) {
  // The size test comes first, so primary_key[0] is read only when it exists.
  return table.primary_key.size() == 1 && table.columns[table.primary_key[0]].data_type.tag() == TypeTag::Integer;
}

// ---- ranked top-k ----

struct RankItem {
  std::size_t position = 0;          // in the select list
  std::vector<std::size_t> terms;    // indices into the path's terms, one per lexeme occurrence
};

// The lexemes of an AND of plain lexemes as indices into the sorted terms;
// none for any other tree or a lexeme the terms lack.
std::optional<std::vector<std::size_t>> rank_query_terms(const fts::TsQueryNode& root,
                                                         const std::vector<KeyBuffer>& terms) {
  // Walks the tree with an explicit stack, so a deep AND chain does not use call depth. Repeated
  // lexemes are kept, since each occurrence adds to the score: with the terms a, b, the query a &
  // b & a gives 0, 1, 0.
  std::vector<std::size_t> out;
  std::vector<const fts::TsQueryNode*> stack{&root};
  while (!stack.empty()) {
    const fts::TsQueryNode* n = stack.back();
    stack.pop_back();
    if (n->kind == fts::TsQueryKind::And) {
      // Right is pushed before left so that left is popped first. The indices then follow the
      // query's order, which is also the order in which the scores are added as doubles.
      stack.push_back(n->right.get());
      stack.push_back(n->left.get());
      continue;
    }
    // Prefix and weight-restricted lexemes are refused along with OR, NOT and phrases, because the
    // score is computed from the full position list of each exact term.
    if (n->kind != fts::TsQueryKind::Lexeme || n->prefix || n->weights != 0) return std::nullopt;
    const KeyBuffer lexeme(n->text.begin(), n->text.end());
    // The binary search relies on the terms being sorted. A lexeme that is not among them has no
    // posting list in this scan, so it cannot be scored here.
    const auto it = std::lower_bound(terms.begin(), terms.end(), lexeme);
    if (it == terms.end() || *it != lexeme) return std::nullopt;
    out.push_back(static_cast<std::size_t>(it - terms.begin()));
  }
  return out;
}

// The rank item of `ts_rank(<indexed column>, <constant tsquery>)`; none
// when the call has another form. A cancelled decoding is an error.
Result<std::optional<std::vector<std::size_t>>, SqlError> rank_call_terms(const Expr::Function& f,
                                                                          const TableSchema& table,
                                                                          const InvertedScan& path,
                                                                          const CancelFlag* cancel) {
  using None = std::optional<std::vector<std::size_t>>;
  // Just the two-argument form is served; a call with further arguments goes to the general road.
  if (f.args.size() != 2 || f.distinct || f.filter) return None();
  const auto name = column_name(f.args[0]);
  // The ranked column must be the one the index path covers, as the positions come from that
  // index. The ranking query may differ from the WHERE query, so long as its lexemes are among the
  // path's terms.
  if (!name || !eq_ignore_ascii_case(*name, table.columns[path.column].name)) return None();
  const std::optional<Value> query = plan::constant_value(f.args[1]);
  if (!query || !query->is(TypeTag::TsQuery)) return None();
  auto tree = fts::tsquery_decode(query->shared_bytes(), cancel);
  if (!tree) {
    // A failed decode can be the result of a cancel, so the flag is asked first. Any other failure
    // only makes this road inapplicable.
    if (is_cancelled(cancel)) return std::unexpected(fused_interrupted());
    return None();
  }
  return rank_query_terms(**tree, path.terms);
}

struct HeapEntry {
  // Scores are sums of non-negative products, and for non-negative doubles the unsigned order of
  // the bits is the numeric order. 0.5 begins 0x3FE and 1.0 begins 0x3FF; complemented they begin
  // 0xC01 and 0xC00, so the smaller score gets the larger key.
  std::uint64_t key = 0;  // score bits, complemented for an ascending order: larger is better
  std::int64_t doc = 0;
};

// a ranks before b: a larger key, then a smaller doc id.
bool ranks_before(const HeapEntry& a, const HeapEntry& b) {
  return a.key != b.key ? a.key > b.key : a.doc < b.doc;
}

void topk_push(std::vector<HeapEntry>& heap, HeapEntry e) {
  heap.push_back(e);
  // The heap functions put the greatest element at the front, and under ranks_before the greatest
  // is the one that ranks last. The entry to evict is therefore always heap.front().
  std::push_heap(heap.begin(), heap.end(), ranks_before);  // the root is the worst entry
}

void topk_pop(std::vector<HeapEntry>& heap) {
  std::pop_heap(heap.begin(), heap.end(), ranks_before);
  heap.pop_back();
}

// TS_RANK's sum for one document: per lexeme occurrence of the ranking
// query, the rank weights of its positions times 1 + ln(1 + n).
Result<double, SqlError> ts_rank_score(std::span<const std::span<const std::uint16_t>> slices,
                                       const std::vector<std::size_t>& terms, const CancelFlag* cancel,
                                       std::uint64_t& counter) {
  // Indexed by weight_of, which must stay within 0 to 3.
  constexpr double kWeights[4] = {0.1, 0.2, 0.4, 1.0};
  double score = 0;
  for (const std::size_t t : terms) {
    const auto positions = slices[t];
    // A term without positions adds nothing to the score, but the document still counts as a match
    // and may score 0.
    if (positions.empty()) continue;
    double sum = 0;
    for (const std::uint16_t w : positions) {
      if (counter++ % 256 == 0 && is_cancelled(cancel)) return std::unexpected(fused_interrupted());
      sum += kWeights[fts::weight_of(w)];
    }
    // For a term with two positions of weight classes 0 and 3, the sum is 0.1 + 1.0 = 1.1 and the
    // factor is 1 + ln 3, about 2.0986, which gives about 2.3085.
    score += sum * (1 + std::log(1 + static_cast<double>(positions.size())));
  }
  return score;
}

bool order_names_rank(const frontend::OrderByItem& order, const frontend::SelectItem::Expression& rank,
                      std::size_t rank_position) {
  // The ordinal counts from zero, like the select list index it is compared with.
  if (order.output_ordinal) return *order.output_ordinal == rank_position;
  if (order.output_name) return rank.alias && eq_ignore_ascii_case(*order.output_name, *rank.alias);
  // Compares the rendered SQL text. An equivalent expression that renders differently is not
  // recognised and takes the general road.
  return order.expr.to_sql() == rank.expr.to_sql();
}

QueryResult empty_with_names(const SelectStmt& select) {
  QueryResult out;
  for (const frontend::SelectItem& item : select.columns) {
    const auto* e = item.expression();
    // Dereferences without a test, so the caller must already have refused items without an
    // expression.
    out.columns.push_back(frontend::output_name(*e));
  }
  return out;
}

}  // namespace

// Serves the single-column INTEGER key case with exactly one ts_rank item. All shape tests run
// before any posting is read, and every term's postings are loaded before scoring starts.
Result<std::optional<QueryResult>, SqlError> fused_fts_ranked_topk(plan::EntrySource& source,
                                                                   const TableSchema& table,
                                                                   const SelectStmt& select,
                                                                   const CancelFlag* cancel) {
  if (stopped(cancel, source)) return std::unexpected(fused_interrupted());
  if (!fused_scans_enabled() || !plain_filtered_select(select)) return NotApplicable();
  const std::optional<InvertedScan> path = full_text_path(table, select);
  // A path marked for recheck is refused, because here membership in every posting list is taken
  // as the final match.
  if (!path || path->recheck || table.columns[path->column].data_type.tag() != TypeTag::TsVector) {
    return NotApplicable();
  }
  if (!integer_key(table)) return NotApplicable();
  std::optional<RankItem> rank;
  for (std::size_t i = 0; i < select.columns.size(); ++i) {
    const auto* e = select.columns[i].expression();
    if (e == nullptr) return NotApplicable();
    if (is_key_reference(e->expr, table)) continue;
    const auto* f = e->expr.as<Expr::Function>();
    // With `rank` already set, a second ts_rank call is refused too, so exactly one item is
    // computed and the others are key references.
    if (f == nullptr || rank || !eq_ignore_ascii_case(f->name, "ts_rank")) return NotApplicable();
    auto terms = ORV_TRY(rank_call_terms(*f, table, *path, cancel));
    if (!terms) return NotApplicable();
    rank = RankItem{i, std::move(*terms)};
  }
  if (!rank || select.order_by.size() != 1 || !select.limit || select.offset) return NotApplicable();
  const frontend::OrderByItem& order = select.order_by[0];
  if (!order_names_rank(order, *select.columns[rank->position].expression(), rank->position)) return NotApplicable();
  const std::int64_t limit = ORV_TRY(plan::eval_integer_expr(*select.limit));
  // A limit of zero or below is left to the general road. From here on the limit is positive,
  // which the unsigned cast and the heap rely on.
  if (limit < 1) return NotApplicable();

  std::vector<plan::Postings> lists(path->terms.size());
  for (std::size_t t = 0; t < path->terms.size(); ++t) {
    if (t % 256 == 0 && stopped(cancel, source)) return std::unexpected(fused_interrupted());
    KeyBuffer prefix = path->terms[t];
    prefix.push_back(0x1F);
    ORV_CHECK(plan::scan_term_postings(source, path->index_table, prefix, cancel, lists[t]));
    // Every term must be present in a match, so one empty list makes the answer zero rows with the
    // column names set.
    if (lists[t].size() == 0) return std::optional<QueryResult>(empty_with_names(select));
  }
  // The shortest list drives the join: each match must appear in it, so it bounds both the number
  // of steps and the number of results.
  std::size_t driver = 0;
  for (std::size_t t = 1; t < lists.size(); ++t) {
    if (lists[t].size() < lists[driver].size()) driver = t;
  }
  // Bounding by the driver keeps a huge LIMIT from reserving memory for rows that cannot exist.
  // The capacity is at least 1, since the limit is positive and no list is empty, so heap.front()
  // is valid once the heap is full.
  const std::size_t capacity = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(limit), lists[driver].size()));
  std::vector<HeapEntry> heap;
  heap.reserve(capacity + 1);
  // The doc ids ascend in each list, so the cursors only move forward. With driver 4, 9 and
  // another list 1, 4, 7, 12, the cursor stops at 4 for a match, then passes 7 and stops at 12, so
  // 9 is dropped.
  std::vector<std::size_t> cursor(lists.size(), 0);
  std::vector<std::span<const std::uint16_t>> slices(lists.size());
  std::uint64_t counter = 0;
  for (std::size_t p = 0; p < lists[driver].size(); ++p) {
    if (p % 256 == 0 && stopped(cancel, source)) return std::unexpected(fused_interrupted());
    const std::int64_t d = lists[driver].doc_ids[p];
    bool everywhere = true;
    for (std::size_t t = 0; t < lists.size() && everywhere; ++t) {
      if (t == driver) {
        cursor[t] = p;
      } else {
        const auto& ids = lists[t].doc_ids;
        while (cursor[t] < ids.size() && ids[cursor[t]] < d) ++cursor[t];
        everywhere = cursor[t] < ids.size() && ids[cursor[t]] == d;
      }
      // On a miss some slices still belong to an earlier document. The `continue` below keeps them
      // from being scored.
      if (everywhere) slices[t] = lists[t].slice(cursor[t]);
    }
    if (!everywhere) continue;
    const double score = ORV_TRY(ts_rank_score(slices, rank->terms, cancel, counter));
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(score);
    const HeapEntry entry{order.descending ? bits : ~bits, d};
    if (heap.size() < capacity) {
      topk_push(heap, entry);
    } else if (ranks_before(entry, heap.front())) {
      topk_pop(heap);
      topk_push(heap, entry);
    }
  }
  // The heap only guarantees its front, so the survivors are sorted into final order, best first.
  ORV_CHECK(plan::sort_interruptible(heap, ranks_before, cancel));
  QueryResult out = empty_with_names(select);
  out.rows.reserve(heap.size());
  for (std::size_t r = 0; r < heap.size(); ++r) {
    if (r % 256 == 0 && stopped(cancel, source)) return std::unexpected(fused_interrupted());
    // Undoes the complement made for an ascending order, so the exact score bits computed earlier
    // are returned.
    const std::uint64_t bits = order.descending ? heap[r].key : ~heap[r].key;
    Row row;
    row.reserve(select.columns.size());
    for (std::size_t i = 0; i < select.columns.size(); ++i) {
      // Every item except the rank was checked to be a reference to the single key column, so the
      // doc id is its value.
      row.push_back(i == rank->position ? Value::real(std::bit_cast<double>(bits)) : Value::integer(heap[r].doc));
    }
    out.rows.push_back(std::move(row));
  }
  // Polls once more, so that an interruption late in the scan is reported instead of a result.
  if (stopped(cancel, source)) return std::unexpected(fused_interrupted());
  return std::optional<QueryResult>(std::move(out));
}

// Finds the matching keys in one of three ways: doc ids for an INTEGER key, encoded keys for other
// keys, or phrase candidates checked by position. All three end in rows for the same pipeline.
Result<std::optional<QueryResult>, SqlError> fused_fts_match_scan(plan::EntrySource& source,
                                                                  const TableSchema& table,
                                                                  const SelectStmt& select,
                                                                  const CancelFlag* cancel) {
  if (stopped(cancel, source)) return std::unexpected(fused_interrupted());
  if (!fused_scans_enabled() || !plain_filtered_select(select)) return NotApplicable();
  const std::optional<InvertedScan> path = full_text_path(table, select);
  if (!path) return NotApplicable();
  std::optional<fts::TsQueryPtr> tree;
  // Without recheck the term lists decide the match and `tree` stays empty. With it, only a pure
  // phrase can be settled from the index; `tree` then also selects the phrase road below.
  if (path->recheck) {
    tree = plan::eval_fts_query_tree(path->query);
    if (!tree || !plan::is_pure_phrase(**tree)) return NotApplicable();
  }
  // Only key columns are read: the select list and ORDER BY may name no other.
  // A select list of aggregates over them (COUNT(*) among them) is folded by
  // the pipeline from the matching keys, one row in all.
  const bool aggregates = std::all_of(select.columns.begin(), select.columns.end(), [&](const auto& item) {
    const auto* e = item.expression();
    return e != nullptr && key_aggregate(e->expr, table);
  });
  for (const frontend::SelectItem& item : select.columns) {
    const auto* e = item.expression();
    // A list that mixes aggregates with plain key columns leaves `aggregates` false, and its
    // aggregate item then fails the key test.
    if (e == nullptr || !(aggregates || is_key_reference(e->expr, table))) return NotApplicable();
  }
  if (aggregates && (!select.order_by.empty() || select.limit || select.offset)) return NotApplicable();
  for (const frontend::OrderByItem& order : select.order_by) {
    // An item that points at an output passes untested, because the outputs of a non-aggregate
    // list were just checked to be key columns.
    if (!order.output_ordinal && !order.output_name && !is_key_reference(order.expr, table)) return NotApplicable();
  }
  const auto& pk = table.primary_key;
  std::vector<Row> rows;
  if (!tree && integer_key(table)) {
    const std::vector<std::int64_t> ids = ORV_TRY(and_keys<true>(source, *path, cancel));
    rows.reserve(ids.size());
    for (std::size_t r = 0; r < ids.size(); ++r) {
      if (r % 256 == 0 && stopped(cancel, source)) return std::unexpected(fused_interrupted());
      // The row has the table's full width, so cells sit at their usual column positions. Only the
      // key cell is filled, and the select list was checked to need no other column.
      Row row(table.columns.size());
      row[pk[0]] = Value::integer(ids[r]);
      rows.push_back(std::move(row));
    }
  } else {
    std::vector<KeyBuffer> keys;
    if (tree) {
      auto found = ORV_TRY(phrase_keys(source, *path, **tree, cancel));
      // Positions the index cannot answer for turn up only now, after reading. No row has been
      // produced yet, so the general road can still take over.
      if (!found) return NotApplicable();
      keys = std::move(*found);
    } else {
      keys = ORV_TRY(and_keys<false>(source, *path, cancel));
    }
    rows.reserve(keys.size());
    for (std::size_t r = 0; r < keys.size(); ++r) {
      if (r % 256 == 0 && stopped(cancel, source)) return std::unexpected(fused_interrupted());
      std::vector<Value> values = ORV_TRY(decode_key(keys[r], pk.size()));
      Row row(table.columns.size());
      // Key parts come in primary-key order, not table order. With pk = {2, 0}, values[0] goes to
      // row[2] and values[1] to row[0].
      for (std::size_t k = 0; k < pk.size(); ++k) row[pk[k]] = std::move(values[k]);
      rows.push_back(std::move(row));
    }
  }
  // Projection, ORDER BY, LIMIT, OFFSET and the folding of aggregates happen here, so an empty
  // `rows` still has to go through the pipeline: COUNT(*) must return a row.
  auto result = ORV_TRY(run_select_pipeline(std::move(rows), columns_pipeline_input(table.columns, select, cancel, true)));
  if (stopped(cancel, source)) return std::unexpected(fused_interrupted());
  return std::optional<QueryResult>(std::move(result));
}

}  // namespace orvanta::sql::select
