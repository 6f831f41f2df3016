#include "mem/recall/keyword_leg.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// Counts one candidate's words; words are wiped right after counting.
Result<DocumentCounts, MemoryError> count_words(
    std::string_view text, const std::unordered_map<std::string_view, std::size_t>& index,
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
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(terms.terms().size());
  for (std::size_t t = 0; t < terms.terms().size(); ++t) index.emplace(terms.terms()[t], t);

  std::vector<DocumentCounts> documents;
  documents.reserve(candidates.size());
  for (const RecallCandidate& candidate : candidates) {
    ORV_CHECK(check_cancel(cancel));
    documents.push_back(ORV_TRY(count_words(candidate.text, index, cancel)));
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
