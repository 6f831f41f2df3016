#include "mem/recall/keyword_leg.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include "mem/plaintext_wipe.h"
#include "mem/recall/kept_words.h"
#include "sql/fts/tokenizer.h"
#include "sql/fts/word_segmenter.h"

namespace orvanta::mem {

namespace {

constexpr float kK1 = 1.2f;
constexpr float kTfFactor = 2.2f;        // k1 + 1
constexpr float kB = 0.75f;
constexpr float kOneMinusB = 0.25f;
constexpr float kIdfSmoothing = 0.5f;
constexpr std::size_t kWordsPerPoll = 64;

bool all_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<sql::fts::TextSpan> words_of(std::string_view text) {
  return all_ascii(text) ? sql::fts::ascii_words(text) : sql::fts::unicode_words(text);
}

bool is_ascii_alphanumeric(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The end of the piece of `text` that starts at `begin`: past kPieceBytes,
// the first position after an ASCII space that starts an ASCII letter or
// digit. Every word-boundary rule breaks there, so segmenting piece by piece
// finds the words of the whole text, and a long text is never segmented in
// one unpolled pass.
std::size_t piece_end(std::string_view text, std::size_t begin) {
  constexpr std::size_t kPieceBytes = 4096;
  if (text.size() - begin <= kPieceBytes) return text.size();
  for (std::size_t i = begin + kPieceBytes; i < text.size(); ++i) {
    if (text[i - 1] == ' ' && is_ascii_alphanumeric(text[i])) return i;
  }
  return text.size();
}

// The lower-cased word of `span` into `out` (its previous content wiped).
void lower_word(std::string_view text, const sql::fts::TextSpan& span, std::string& out) {
  const std::string_view word = text.substr(span.begin, span.end - span.begin);
  wipe_string(out);
  if (all_ascii(word)) {
    out.assign(word);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return;
  }
  out = sql::fts::lower_text(word);
}

// One candidate's counts: its length in words and (term index, frequency)
// for each term it contains, by ascending term index.
struct DocumentCounts {
  std::uint64_t length = 0;
  std::vector<std::pair<std::size_t, std::uint32_t>> frequencies;
};

using TermIndex = std::unordered_map<std::string_view, std::size_t>;

// Hands every lower-cased word of `text` to `visit(const std::string&)`, the
// general road: segmented piece by piece, each word lower-cased into one
// buffer that is wiped when done. `visit` returns false to stop.
template <class Visit>
void for_each_lowered_word(std::string_view text, Visit&& visit) {
  std::string word;
  bool going = true;
  for (std::size_t begin = 0; begin < text.size() && going;) {
    const std::size_t end = piece_end(text, begin);
    const std::string_view piece = text.substr(begin, end - begin);
    for (const sql::fts::TextSpan& span : words_of(piece)) {
      lower_word(piece, span, word);
      if (!(going = visit(static_cast<const std::string&>(word)))) break;
    }
    begin = end;
  }
  wipe_string(word);
}

// Counts one candidate's words by the general road: every word segmented and
// lower-cased into a buffer, wiped right after counting.
Result<DocumentCounts, MemoryError> count_words(std::string_view text, const TermIndex& index,
                                                const CancelTokenRef& cancel) {
  DocumentCounts counts;
  std::unordered_map<std::size_t, std::uint32_t> seen;
  Result<void, MemoryError> done;
  for_each_lowered_word(text, [&](const std::string& word) {
    if (counts.length % kWordsPerPoll == 0 && (done = check_cancel(cancel), !done)) return false;
    if (auto found = index.find(word); found != index.end()) ++seen[found->second];
    ++counts.length;
    return true;
  });
  if (!done) return std::unexpected(std::move(done).error());
  counts.frequencies.assign(seen.begin(), seen.end());
  std::sort(counts.frequencies.begin(), counts.frequencies.end());
  return counts;
}

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The query terms that an ASCII word can equal (the lower-case form of an
// ASCII word is ASCII), in an open-addressed table keyed by a hash of the
// lower-cased bytes, so a candidate's ASCII words are matched where they lie
// in its text: nothing is copied, lower-cased into a buffer or allocated.
class AsciiTermTable {
 public:
  explicit AsciiTermTable(const std::vector<std::string>& terms) : terms_(&terms) {
    std::size_t size = 16;
    while (size < 2 * terms.size()) size *= 2;
    slots_.assign(size, kEmpty);
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const std::string& term = terms[t];
      if (!std::all_of(term.begin(), term.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z');
          }))
        continue;
      std::size_t at = hash(term) & (size - 1);
      while (slots_[at] != kEmpty) at = (at + 1) & (size - 1);
      slots_[at] = t;
    }
  }

  // The index of the term equal to the lower-cased `word`, or none.
  std::optional<std::size_t> find(std::string_view word) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(word) & mask; slots_[at] != kEmpty; at = (at + 1) & mask) {
      if (equal_lowered(word, (*terms_)[slots_[at]])) return slots_[at];
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kEmpty = SIZE_MAX;

  // FNV-1a over the ASCII-lowered bytes.
  static std::size_t hash(std::string_view word) noexcept {
    std::uint64_t h = 14695981039346656037ULL;
    for (char c : word) h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 1099511628211ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }

  static bool equal_lowered(std::string_view word, const std::string& term) noexcept {
    if (word.size() != term.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (ascii_lower(word[i]) != term[i]) return false;
    }
    return true;
  }

  const std::vector<std::string>* terms_;
  std::vector<std::size_t> slots_;
};

// Counts the words of an all-ASCII text in place. The words are those
// ascii_words gives (the general road's on such text), so the counts equal
// count_words'. `tf` is a zeroed scratch counter per term, zeroed again on
// return.
Result<DocumentCounts, MemoryError> count_ascii_words(std::string_view text,
                                                      const AsciiTermTable& table,
                                                      std::vector<std::uint32_t>& tf,
                                                      const CancelTokenRef& cancel) {
  DocumentCounts counts;
  std::size_t distinct = 0;
  Result<void, MemoryError> done;
  sql::fts::for_each_ascii_word(text, [&](sql::fts::TextSpan span) {
    if (counts.length % kWordsPerPoll == 0 && (done = check_cancel(cancel), !done)) return false;
    if (const auto term = table.find(text.substr(span.begin, span.end - span.begin))) {
      if (tf[*term]++ == 0) ++distinct;
    }
    ++counts.length;
    return true;
  });
  if (distinct > 0) {
    counts.frequencies.reserve(distinct);
    for (std::size_t t = 0; t < tf.size(); ++t) {
      if (tf[t] != 0) counts.frequencies.emplace_back(t, std::exchange(tf[t], 0));
    }
  }
  if (!done) return std::unexpected(std::move(done).error());
  return counts;
}

// Adds the kept candidates' term frequencies from the terms' postings. The
// terms are taken in index order, so each candidate's list stays ordered by
// term index as a split would leave it.
Result<void, MemoryError> kept_frequencies(std::span<const RecallCandidate> candidates,
                                           const KeptWords& kept, const KeywordTerms& terms,
                                           std::vector<DocumentCounts>& documents,
                                           const CancelTokenRef& cancel) {
  constexpr std::uint32_t kAbsent = UINT32_MAX;
  // slot -> candidate, kept per thread across calls (a state may hold many
  // more atoms than a window) and left all absent again on every exit.
  thread_local std::vector<std::uint32_t> place;
  if (place.size() < kept.size()) place.resize(kept.size(), kAbsent);
  struct Reset {
    std::span<const RecallCandidate> candidates;
    std::uint32_t size;
    ~Reset() {
      for (const RecallCandidate& candidate : candidates)
        if (candidate.kept_slot < size) place[candidate.kept_slot] = kAbsent;
    }
  } reset{candidates, kept.size()};
  std::vector<std::pair<std::size_t, std::size_t>> twins;  // (first, repeat) of one slot
  bool any = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::uint32_t slot = candidates[i].kept_slot;
    if (slot >= kept.size()) continue;
    any = true;
    if (place[slot] != kAbsent)
      twins.emplace_back(place[slot], i);
    else
      place[slot] = static_cast<std::uint32_t>(i);
  }
  if (!any) return {};
  for (std::size_t t = 0; t < terms.terms().size(); ++t) {
    ORV_CHECK(check_cancel(cancel));
    for (const KeptWords::Posting& posting : kept.postings(terms.terms()[t])) {
      const std::uint32_t at = place[posting.slot];
      if (at != kAbsent) documents[at].frequencies.emplace_back(t, posting.count);
    }
  }
  for (const auto& [first, repeat] : twins) documents[repeat].frequencies = documents[first].frequencies;
  return {};
}

// The BM25 scores from each candidate's counts, into its `keyword`.
Result<void, MemoryError> scores_from_counts(std::span<RecallCandidate> candidates,
                                             std::span<const DocumentCounts> documents,
                                             std::size_t term_count,
                                             const CancelTokenRef& cancel) {
  const float n = static_cast<float>(candidates.size());
  float total_length = 0.0f;
  for (const DocumentCounts& document : documents)
    total_length += static_cast<float>(document.length);
  const float average = std::max(total_length / n, 1.0f);

  std::vector<std::uint64_t> document_frequency(term_count, 0);
  for (const DocumentCounts& document : documents) {
    for (const auto& [term, tf] : document.frequencies) ++document_frequency[term];
  }
  std::vector<float> idf(term_count, 0.0f);
  for (std::size_t t = 0; t < idf.size(); ++t) {
    ORV_CHECK(check_cancel(cancel));
    const float df = static_cast<float>(document_frequency[t]);
    idf[t] = std::log((n - df + kIdfSmoothing) / (df + kIdfSmoothing) + 1.0f);
  }

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    ORV_CHECK(check_cancel(cancel));
    const float length = static_cast<float>(documents[i].length);
    float score = 0.0f;
    for (const auto& [term, count] : documents[i].frequencies) {
      const float tf = static_cast<float>(count);
      score += idf[term] * (tf * kTfFactor) / ((length * kB / average + kOneMinusB) * kK1 + tf);
    }
    candidates[i].keyword = score;
  }
  return {};
}

}  // namespace

KeywordTerms::~KeywordTerms() {
  for (std::string& term : terms_) wipe_string(term);
}

KeywordTerms keyword_tokens(std::optional<std::string_view> text) {
  if (!text) return KeywordTerms();
  std::vector<std::string> words;
  for (const sql::fts::TextSpan& span : words_of(*text)) {
    std::string word;
    lower_word(*text, span, word);
    words.push_back(std::move(word));
  }
  std::sort(words.begin(), words.end());
  std::vector<std::string> terms;
  terms.reserve(words.size());
  for (std::string& word : words) {
    if (!terms.empty() && terms.back() == word) {
      wipe_string(word);
      continue;
    }
    terms.push_back(std::move(word));
  }
  return KeywordTerms(std::move(terms));
}

void keyword_words(std::string_view text,
                   const std::function<bool(const std::string&)>& visit) {
  for_each_lowered_word(text, visit);
}

Result<void, MemoryError> bm25_scores(std::span<RecallCandidate> candidates,
                                      const KeywordTerms& terms, const CancelTokenRef& cancel,
                                      const KeptWords* kept) {
  if (candidates.empty() || terms.empty()) return {};
  TermIndex index;
  index.reserve(terms.terms().size());
  for (std::size_t t = 0; t < terms.terms().size(); ++t) index.emplace(terms.terms()[t], t);
  const AsciiTermTable ascii_terms(terms.terms());
  std::vector<std::uint32_t> tf(terms.terms().size(), 0);

  // A candidate whose words were counted before takes its length now and its
  // frequencies from the postings of the terms below; the others are split.
  const auto kept_slot = [&](const RecallCandidate& candidate) {
    return kept != nullptr && candidate.kept_slot < kept->size();
  };
  std::vector<DocumentCounts> documents;
  documents.reserve(candidates.size());
  for (const RecallCandidate& candidate : candidates) {
    ORV_CHECK(check_cancel(cancel));
    if (kept_slot(candidate)) {
      documents.emplace_back().length = kept->length(candidate.kept_slot);
      continue;
    }
    documents.push_back(all_ascii(candidate.text)
                            ? ORV_TRY(count_ascii_words(candidate.text, ascii_terms, tf, cancel))
                            : ORV_TRY(count_words(candidate.text, index, cancel)));
  }
  if (kept != nullptr) ORV_CHECK(kept_frequencies(candidates, *kept, terms, documents, cancel));
  return scores_from_counts(candidates, documents, terms.terms().size(), cancel);
}

}  // namespace orvanta::mem
