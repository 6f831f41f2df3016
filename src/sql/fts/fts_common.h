// Shared pieces of full-text search: the limits every tsvector and tsquery
// keeps, the text search configurations, the errors they share and the step
// counter through which long operations poll the statement's cancel flag.
//
// Layer: sql (fts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/step_poll.h"

namespace orvanta::sql::fts {

// Longest lexeme, in bytes, of a tsvector or a tsquery (its u16 length field).
inline constexpr std::size_t kMaxLexemeBytes = 65535;
// Positions a tsvector stores: 1 to 16,383 in the low 14 bits of a u16.
inline constexpr std::uint16_t kMaxPosition = 16383;
// At most this many position values per lexeme; later ones are dropped.
inline constexpr std::size_t kMaxPositionsPerLexeme = 255;
// Structural limits of a query tree.
inline constexpr std::size_t kMaxQueryNodes = 4096;
inline constexpr std::size_t kMaxQueryDepth = 64;

// A text search configuration: its id is what documents and queries are
// tokenised under.
enum class TextSearchConfig : std::uint8_t { Simple = 0, English = 1 };

// "simple" and "english" (or "pg_catalog.english"), compared after ASCII
// lower-casing; anything else is "unsupported: unknown text search
// configuration: <lower-cased name>".
Result<TextSearchConfig, SqlError> text_search_config_from_name(std::string_view name);

// "FTS lexeme is <n> bytes; the maximum is 65535".
SqlError lexeme_too_long(std::size_t bytes);
// "tsquery exceeds the complexity limit (4096 nodes, depth 64)": always the
// limits, never the measured values.
SqlError query_too_complex();

}  // namespace orvanta::sql::fts
