#include "mem/recall/keyword_leg.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "mem/plaintext_wipe.h"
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

// Counts one candidate's words by the general road: every word segmented and
// lower-cased into a buffer, wiped right after counting.
Result<DocumentCounts, MemoryError> count_words(std::string_view text, const TermIndex& index,
                                                const CancelTokenRef& cancel) {
  DocumentCounts counts;
  std::unordered_map<std::size_t, std::uint32_t> seen;
  std::string word;
  Result<void, MemoryError> done;
  for (std::size_t begin = 0; begin < text.size() && done;) {
    const std::size_t end = piece_end(text, begin);
    const std::string_view piece = text.substr(begin, end - begin);
    for (const sql::fts::TextSpan& span : words_of(piece)) {
      if (counts.length % kWordsPerPoll == 0 && (done = check_cancel(cancel), !done)) break;
      lower_word(piece, span, word);
      if (auto found = index.find(word); found != index.end()) ++seen[found->second];
      ++counts.length;
    }
    begin = end;
  }
  wipe_string(word);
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

Result<void, MemoryError> bm25_scores(std::span<RecallCandidate> candidates,
                                      const KeywordTerms& terms, const CancelTokenRef& cancel) {
  if (candidates.empty() || terms.empty()) return {};
  TermIndex index;
  index.reserve(terms.terms().size());
  for (std::size_t t = 0; t < terms.terms().size(); ++t) index.emplace(terms.terms()[t], t);
  const AsciiTermTable ascii_terms(terms.terms());
  std::vector<std::uint32_t> tf(terms.terms().size(), 0);

  std::vector<DocumentCounts> documents;
  documents.reserve(candidates.size());
  for (const RecallCandidate& candidate : candidates) {
    ORV_CHECK(check_cancel(cancel));
    documents.push_back(all_ascii(candidate.text)
                            ? ORV_TRY(count_ascii_words(candidate.text, ascii_terms, tf, cancel))
                            : ORV_TRY(count_words(candidate.text, index, cancel)));
  }

  const float n = static_cast<float>(candidates.size());
  float total_length = 0.0f;
  for (const DocumentCounts& document : documents)
    total_length += static_cast<float>(document.length);
  const float average = std::max(total_length / n, 1.0f);

  std::vector<std::uint64_t> document_frequency(terms.terms().size(), 0);
  for (const DocumentCounts& document : documents) {
    for (const auto& [term, tf] : document.frequencies) ++document_frequency[term];
  }
  std::vector<float> idf(terms.terms().size(), 0.0f);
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

}  // namespace orvanta::mem
