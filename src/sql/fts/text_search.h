// The full-text operations behind the SQL functions and operators: building
// documents and queries from text, STRIP, SETWEIGHT, `||`, `@@`, ranking and
// headlines. The SQL argument handling is the evaluator's; these take checked
// values.
//
// Layer: sql (fts). Each takes the statement's cancel flag (or null), polls it
// at most 256 steps apart and returns no partial result once it is tripped.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_set>
#include <string>

#include "common/result.h"
#include "sql/fts/fts_common.h"
#include "sql/value/value.h"

namespace orvanta::sql::fts {

// TO_TSVECTOR: the tokens of the text with their positions, stop words left
// out (their positions stay counted), weight D.
Result<Value, SqlError> to_tsvector(TextSearchConfig config, std::string_view text, const CancelFlag* cancel);

// TO_TSQUERY: the parsed query, every lexeme through normalize_query_word;
// a stop word anywhere is an error naming the lexeme as written.
Result<Value, SqlError> to_tsquery(TextSearchConfig config, std::string_view text, const CancelFlag* cancel);
// PLAINTO_TSQUERY: the AND of the text's lexemes (a balanced tree).
Result<Value, SqlError> plainto_tsquery(TextSearchConfig config, std::string_view text, const CancelFlag* cancel);
// PHRASETO_TSQUERY: the lexemes chained by phrase operators at their distances.
Result<Value, SqlError> phraseto_tsquery(TextSearchConfig config, std::string_view text, const CancelFlag* cancel);
// WEBSEARCH_TO_TSQUERY: words, "-word", "or" and double-quoted phrases.
Result<Value, SqlError> websearch_to_tsquery(TextSearchConfig config, std::string_view text,
                                             const CancelFlag* cancel);

// The same lexemes without positions.
Result<Value, SqlError> tsvector_strip(std::span<const std::uint8_t> tsvector, const CancelFlag* cancel);
// Every position given the weight (0 D .. 3 A); with `only`, just those of the
// lexemes it names (compared byte for byte). The overflow flag is kept.
Result<Value, SqlError> tsvector_setweight(std::span<const std::uint8_t> tsvector, std::uint8_t weight,
                                           const std::unordered_set<std::string>* only, const CancelFlag* cancel);
// `||`: the two documents merged, positions unshifted, overflow flags OR-ed.
Result<Value, SqlError> tsvector_concat(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right,
                                        const CancelFlag* cancel);
// Number of lexemes of a stored tsvector (each record read and checked).
Result<std::int64_t, SqlError> tsvector_lexeme_count(std::span<const std::uint8_t> tsvector);

// `@@`: whether the document satisfies the query.
Result<bool, SqlError> tsquery_match(std::span<const std::uint8_t> tsvector, std::span<const std::uint8_t> tsquery,
                                     const CancelFlag* cancel);

// Bits of the ranking normalisation flags that have a meaning.
enum RankNormalization : std::int64_t {
  kRankByLogLength = 1, kRankByLength = 2, kRankByUniqueWords = 8, kRankByLogUniqueWords = 16,
  kRankToUnitRange = 32,
};

// TS_RANK (frequency) and TS_RANK_CD (cover density), normalised by `flags`.
Result<double, SqlError> ts_rank(std::span<const std::uint8_t> tsvector, std::span<const std::uint8_t> tsquery,
                                 std::int64_t flags, bool cover_density, const CancelFlag* cancel);

// TS_HEADLINE: the document with every word matching a positive query lexeme
// wrapped in <b> and </b>.
Result<std::string, SqlError> ts_headline(TextSearchConfig config, std::string_view document,
                                          std::span<const std::uint8_t> tsquery, const CancelFlag* cancel);

}  // namespace orvanta::sql::fts
