// Reading the text forms of tsvector and tsquery values back into values:
// what a CAST from TEXT does, so that the literals a dump writes
// ('...'::tsvector, '...'::tsquery) load again.
//
// Layer: sql (fts). The tsvector text form is the one the display writes:
// entries separated by one space, each a lexeme between single quotes with
// nothing escaped, then optionally ":" and its positions separated by ","
// (a decimal position 1..16,383 followed by A, B or C for the weights 3, 2
// and 1, nothing for D). As quotes inside a lexeme are not escaped, a
// lexeme ends at the first quote that is followed by the end, by a space
// and a quote, or by ":" and a position list ending there; a lexeme that
// itself holds such a sequence reads back split (tokenized text never holds
// one: a word has no space and no quote before a colon). The text is read
// in one pass; the entries go through LexemeMap, which orders them and
// merges repeats. The position-overflow flag has no text and reads as unset.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::fts {

// The TSVECTOR of a text form; none when the text is not one (or a lexeme
// exceeds the length limit). Polls `cancel` (may be null) every 256 steps;
// the only error is the cancellation.
Result<std::optional<Value>, SqlError> read_tsvector_text(std::string_view text, const CancelFlag* cancel);

// The TSQUERY of a text form, read by the query syntax with the lexemes as
// written (no folding or stemming); none when the text does not parse or
// breaks a limit. The only error is the cancellation.
Result<std::optional<Value>, SqlError> read_tsquery_text(std::string_view text, const CancelFlag* cancel);

}  // namespace orvanta::sql::fts
