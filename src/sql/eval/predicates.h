// IN lists and sets, BETWEEN, LIKE and ANY/ALL over arrays, with SQL's
// three-valued logic and the node's `negated` flag applied at the end.
//
// Layer: sql/eval. Each evaluates its own operands, in the order and with the
// early stops the predicate defines, and returns BOOLEAN, NULL or an error.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/expr.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::eval {

Result<Value, SqlError> eval_in_list(const Expr::InList& in, const EvalEnv& env);
// eval_in_list with the lookup index used from `min_items` elements on (the
// element-by-element road for shorter lists); tests lower it to compare roads.
Result<Value, SqlError> eval_in_list_indexed_from(const Expr::InList& in, const EvalEnv& env,
                                                  std::size_t min_items);
Result<Value, SqlError> eval_in_set(const Expr::InSet& in, const EvalEnv& env);
Result<Value, SqlError> eval_between(const Expr::Between& between, const EvalEnv& env);
Result<Value, SqlError> eval_like(const Expr::Like& like, const EvalEnv& env);
Result<Value, SqlError> eval_quantified(const Expr::Quantified& q, const EvalEnv& env);

// The longest LIKE pattern accepted, in bytes.
inline constexpr std::size_t kMaxLikePatternBytes = 10'000;

// Wildcard match of UTF-8 texts: % any run, _ one character, ASCII letters
// folded; `escape` (a code point, or none) makes the next pattern character
// literal.
bool like_match(std::string_view text, std::string_view pattern, std::optional<char32_t> escape);

}  // namespace orvanta::sql::eval
