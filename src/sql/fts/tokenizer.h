// The full-text tokenizer: the one place where text becomes lexemes.
// NFKC normalisation, full Unicode lower-casing, default word segmentation,
// and under "english" the stop-word table and the Snowball English (Porter2)
// stemmer.
//
// Layer: sql (fts). Pure functions; the stemmer is one per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/fts/fts_common.h"

namespace orvanta::sql::fts {

// One token of a document. A stop-word token has no text; it keeps the
// positions of the words after it.
struct TsToken {
  std::string text;
  std::uint16_t position = 0;  // 1.., capped at 16,384 (one past what a tsvector stores)
  bool stop_word = false;
};

// The tokens of a text in order. Cannot fail; checks no lexeme length.
std::vector<TsToken> fts_tokenize(TextSearchConfig config, std::string_view text);

// fts_tokenize that polls the flag (through the normalisation, after it, after
// the lower-casing, every 256 words and at the end) and refuses a token longer
// than 65,535 bytes with the lexeme-length error.
Result<std::vector<TsToken>, SqlError> tokenize_to_tsvector(TextSearchConfig config, std::string_view text,
                                                            const CancelFlag* cancel);

// One word to at most one lexeme, without splitting it: normalised and
// lower-cased; under "english" none for a stop word, else its stem (possibly
// empty).
std::optional<std::string> normalize_query_word(TextSearchConfig config, std::string_view word);

// Whether a lower-cased word is in the English stop-word table (whole-word match).
bool is_english_stop_word(std::string_view word);

// NFKC, then the full lower-case mapping (final sigma included).
std::string fold_text(std::string_view text);
// The full lower-case mapping alone.
std::string lower_text(std::string_view text);

// The Porter2 stem of a lower-cased word.
std::string english_stem(std::string_view word);

}  // namespace orvanta::sql::fts
