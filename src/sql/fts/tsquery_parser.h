// The tsquery text syntax: lexemes ('quoted' or bare word characters, with
// ":" and the flags "*", A-D), "!", "&", "|", "<->", "<N>" and parentheses.
// Inside quotes '' is a quote and a backslash escapes the next byte.
//
// Layer: sql (fts). Recursion happens only for "(" and "!", both limited to
// 64 levels; operator chains are loops.
#pragma once

#include <string_view>

#include "common/result.h"
#include "sql/fts/tsquery.h"

namespace orvanta::sql::fts {

// The tree of a query text, lexemes kept as written (no folding or
// stemming); every limit checked. Polls the flag at most 256 steps apart.
Result<TsQueryPtr, SqlError> tsquery_parse(std::string_view text, const CancelFlag* cancel);

}  // namespace orvanta::sql::fts
