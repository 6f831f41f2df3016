// Reading the text forms of tsvector and tsquery values back into values:
// what a CAST from TEXT does, so that the literals a dump writes
// ('...'::tsvector, '...'::tsquery) load again.
//
// Layer: sql (fts). The tsvector text is read as PostgreSQL reads it:
// entries separated by white space, each a lexeme, quoted ('...', where ''
// is a quote) or bare (up to white space or a colon), a backslash taking the
// next byte in either; then optionally ":" and positions separated by ",",
// each decimal digits (a position past 16,383 is 16,383) and at most one
// weight letter A-D or a-d ("*" is A). Entries are merged and ordered by
// LexemeMap. What PostgreSQL refuses is refused, with the offset of the
// fault; so is what it would read by accident (a second weight letter,
// digits after a weight, a position past the 32-bit range). Two
// deliberate differences keep this system's own values readable: the
// empty quoted lexeme '' is read, and one position with two weights keeps
// both. The display writes that form with quotes and backslashes doubled,
// so what it writes reads back; the position-overflow flag has no text and
// reads as unset.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::fts {

// The TSVECTOR of a text form. A text that is not one fails with
// "malformed tsvector text at offset N: ..." (N the byte offset of the
// fault), an over-long lexeme with the length error. Polls `cancel` (may be
// null) every 256 steps.
Result<Value, SqlError> read_tsvector_text(std::string_view text, const CancelFlag* cancel);

// The TSQUERY of a text form, read by the query syntax with the lexemes as
// written (no folding or stemming); none when the text does not parse or
// breaks a limit. The only error is the cancellation.
Result<std::optional<Value>, SqlError> read_tsquery_text(std::string_view text, const CancelFlag* cancel);

}  // namespace orvanta::sql::fts
