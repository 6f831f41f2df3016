// The keyword leg of recall: BM25 scores of the candidate window for the
// query text. It searches nothing: only candidates the semantic window
// brought in can gain keyword relevance.
//
// Words are the Unicode default word-boundary segments (ASCII text by the
// equivalent ASCII rules) that hold a letter or digit, lower-cased by the
// full Unicode mapping; nothing is stemmed and no stop word is dropped. Only
// a candidate's text is read, not its kind or payload.
//
// Layer: mem. Query terms and candidate words are overwritten with zeros
// before their memory is released. Every number is an f32 computed in a fixed
// order, so scores are the same on every platform.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/memory_error.h"
#include "mem/recall/recall_records.h"

namespace orvanta::mem {

class KeptWords;

// The query's words, lower-cased, sorted by bytes and without repeats; a
// term's index is its place here. Wiped when destroyed.
class KeywordTerms {
 public:
  KeywordTerms() = default;
  explicit KeywordTerms(std::vector<std::string> terms) : terms_(std::move(terms)) {}
  KeywordTerms(KeywordTerms&&) noexcept = default;
  KeywordTerms& operator=(KeywordTerms&&) = delete;
  KeywordTerms(const KeywordTerms&) = delete;
  KeywordTerms& operator=(const KeywordTerms&) = delete;
  ~KeywordTerms();

  const std::vector<std::string>& terms() const noexcept { return terms_; }
  bool empty() const noexcept { return terms_.empty(); }

 private:
  std::vector<std::string> terms_;
};

// The terms of a query text; none without text.
KeywordTerms keyword_tokens(std::optional<std::string_view> text);

// Sets every candidate's `keyword` to its BM25 score over the window (k1 1.2,
// b 0.75, idf ln((N - df + 0.5) / (df + 0.5) + 1), the average length never
// below 1). Nothing happens without candidates or terms. The token is polled
// at each candidate, every 64 words of one, at each term's document
// frequency and at each final score; a tripped one ends the leg with the
// interrupted error.
//
// With `kept`, a candidate whose `kept_slot` names one of its texts is not
// split: its length and frequencies are those counted when the text was
// kept (the same words, so the same scores); its own `text` is not read.
Result<void, MemoryError> bm25_scores(std::span<RecallCandidate> candidates,
                                      const KeywordTerms& terms, const CancelTokenRef& cancel,
                                      const KeptWords* kept = nullptr);

// Hands each word of `text`, lower-cased, to `visit` in text order (the
// words a candidate's text is split into); `visit` returns false to stop.
// The buffer holding the word is wiped when done.
void keyword_words(std::string_view text, const std::function<bool(const std::string&)>& visit);

}  // namespace orvanta::mem
