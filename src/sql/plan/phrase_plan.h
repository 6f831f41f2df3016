// Phrase plans: a tsquery made only of phrase operators over plain lexemes
// (a <-> b, a <2> b <-> c), compiled over the list of its lexemes and
// evaluated for one document from each lexeme's position words.
//
// Layer: sql/plan. Trees come from the tsquery decoder, which bounds their
// depth at 64 levels, so the walks below recurse at most that deep.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/fts/tsquery.h"
#include "sql/frontend/expr.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::plan {

struct PhrasePlan {
  bool is_term = true;
  std::size_t place = 0;      // Term: the first place of its lexeme in the lexeme list
  std::uint16_t distance = 0; // Phrase
  std::uint32_t width = 0;    // from the first lexeme to the last; 0 for a term
  std::unique_ptr<PhrasePlan> left, right;
};

// The tsquery tree of `column @@ query` with a query that does not depend on
// the row; none for any other predicate, an evaluation error or a value that
// is not a TSQUERY.
std::optional<fts::TsQueryPtr> eval_fts_query_tree(const Expr& predicate);

// True when every inner node is a phrase operator and every leaf a lexeme
// without prefix flag or weight restriction.
bool is_pure_phrase(const fts::TsQueryNode& root);

// The leaves of a pure phrase, left to right, repeats kept.
std::vector<std::string> collect_phrase_lexemes(const fts::TsQueryNode& root);

// The plan of a pure phrase over its lexeme list.
PhrasePlan build_phrase_plan(const fts::TsQueryNode& root, const std::vector<std::string>& lexemes);

// The positions (whole words) at which the phrase ends in a document, given
// the position words of each place, ascending by position. `steps` is shared
// across documents: the flag is read when its low eight bits are zero.
Result<void, SqlError> eval_phrase_plan(const PhrasePlan& plan,
                                        std::span<const std::span<const std::uint16_t>> places,
                                        const CancelFlag* cancel, std::uint64_t& steps,
                                        std::vector<std::uint16_t>& out);

}  // namespace orvanta::sql::plan
