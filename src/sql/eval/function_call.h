// What a built-in function body receives, and the bodies of each family.
//
// Layer: sql/eval, internal to the dispatcher. The dispatcher has evaluated
// the arguments, checked their count and applied the function's NULL rule
// before a body runs; a body checks types and computes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/result.h"
#include "sql/eval/eval_context.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::eval {

// Largest TEXT or BLOB a function builds: the store's largest value (1 GiB).
// Builders check the size they are about to produce against it before
// allocating, so no argument can make a call exhaust memory.
inline constexpr std::size_t kMaxFunctionResultBytes = 0x40000000;

struct FunctionCall {
  std::string_view name;         // upper case, as the tree carries it
  std::span<const Value> args;   // evaluated, in argument order
  std::span<const Expr> exprs;   // the argument expressions
  const EvalEnv& env;
};

using FunctionBody = Result<Value, SqlError> (*)(const FunctionCall&);

// "type mismatch: expected <expected>, got <type of v>".
SqlError type_mismatch(std::string_view expected, const Value& v);
// "invalid value: result exceeds the largest value size" when `bytes` is over
// kMaxFunctionResultBytes.
Result<void, SqlError> check_result_size(std::size_t bytes);

// Numeric, type, instant and interval-helper functions.
Result<Value, SqlError> fn_abs(const FunctionCall& c);
Result<Value, SqlError> fn_ceil(const FunctionCall& c);
Result<Value, SqlError> fn_floor(const FunctionCall& c);
Result<Value, SqlError> fn_round(const FunctionCall& c);
Result<Value, SqlError> fn_sign(const FunctionCall& c);
Result<Value, SqlError> fn_sqrt(const FunctionCall& c);
Result<Value, SqlError> fn_isfinite(const FunctionCall& c);
Result<Value, SqlError> fn_typeof(const FunctionCall& c);
Result<Value, SqlError> fn_hex(const FunctionCall& c);
Result<Value, SqlError> fn_concat(const FunctionCall& c);
Result<Value, SqlError> fn_transaction_timestamp(const FunctionCall& c);
Result<Value, SqlError> fn_statement_timestamp(const FunctionCall& c);
Result<Value, SqlError> fn_clock_timestamp(const FunctionCall& c);
Result<Value, SqlError> fn_date_bin(const FunctionCall& c);
Result<Value, SqlError> fn_make_interval(const FunctionCall& c);

// Date/time functions.
Result<Value, SqlError> fn_now(const FunctionCall& c);
Result<Value, SqlError> fn_current_timestamp(const FunctionCall& c);
Result<Value, SqlError> fn_localtimestamp(const FunctionCall& c);
Result<Value, SqlError> fn_current_time(const FunctionCall& c);
Result<Value, SqlError> fn_current_date(const FunctionCall& c);
Result<Value, SqlError> fn_date(const FunctionCall& c);
Result<Value, SqlError> fn_time(const FunctionCall& c);
Result<Value, SqlError> fn_datetime(const FunctionCall& c);
Result<Value, SqlError> fn_julianday(const FunctionCall& c);
Result<Value, SqlError> fn_unixepoch(const FunctionCall& c);
Result<Value, SqlError> fn_timediff(const FunctionCall& c);
Result<Value, SqlError> fn_age(const FunctionCall& c);
Result<Value, SqlError> fn_justify_interval(const FunctionCall& c);
Result<Value, SqlError> fn_justify_hours(const FunctionCall& c);
Result<Value, SqlError> fn_justify_days(const FunctionCall& c);
Result<Value, SqlError> fn_make_date(const FunctionCall& c);
Result<Value, SqlError> fn_make_time(const FunctionCall& c);
Result<Value, SqlError> fn_make_timestamp(const FunctionCall& c);
Result<Value, SqlError> fn_at_timezone(const FunctionCall& c);
Result<Value, SqlError> fn_strftime(const FunctionCall& c);
Result<Value, SqlError> fn_date_trunc(const FunctionCall& c);
Result<Value, SqlError> fn_date_part(const FunctionCall& c);

// JSON key existence.
Result<Value, SqlError> fn_json_has_key(const FunctionCall& c);
Result<Value, SqlError> fn_json_has_any_key(const FunctionCall& c);
Result<Value, SqlError> fn_json_has_all_keys(const FunctionCall& c);
// SQL/JSON path functions.
Result<Value, SqlError> fn_jsonb_path_exists(const FunctionCall& c);
Result<Value, SqlError> fn_jsonb_path_match(const FunctionCall& c);
Result<Value, SqlError> fn_jsonb_path_query_array(const FunctionCall& c);
Result<Value, SqlError> fn_jsonb_path_query_first(const FunctionCall& c);
Result<Value, SqlError> fn_json_query(const FunctionCall& c);
Result<Value, SqlError> fn_json_value(const FunctionCall& c);
Result<Value, SqlError> fn_json_exists(const FunctionCall& c);

// Text search.
Result<Value, SqlError> fn_to_tsvector(const FunctionCall& c);
Result<Value, SqlError> fn_to_tsquery(const FunctionCall& c);
Result<Value, SqlError> fn_plainto_tsquery(const FunctionCall& c);
Result<Value, SqlError> fn_phraseto_tsquery(const FunctionCall& c);
Result<Value, SqlError> fn_websearch_to_tsquery(const FunctionCall& c);
Result<Value, SqlError> fn_strip(const FunctionCall& c);
Result<Value, SqlError> fn_setweight(const FunctionCall& c);
Result<Value, SqlError> fn_numnode(const FunctionCall& c);
Result<Value, SqlError> fn_ts_lexize(const FunctionCall& c);
Result<Value, SqlError> fn_ts_headline(const FunctionCall& c);
Result<Value, SqlError> fn_ts_rank(const FunctionCall& c);
Result<Value, SqlError> fn_ts_rank_cd(const FunctionCall& c);

// JSON constructors, modifiers, accessors and inspection.
Result<Value, SqlError> fn_to_json(const FunctionCall& c);
Result<Value, SqlError> fn_json_build_array(const FunctionCall& c);
Result<Value, SqlError> fn_json_build_object(const FunctionCall& c);
Result<Value, SqlError> fn_json_object(const FunctionCall& c);
Result<Value, SqlError> fn_json_set(const FunctionCall& c);
Result<Value, SqlError> fn_json_insert(const FunctionCall& c);
Result<Value, SqlError> fn_json_strip_nulls(const FunctionCall& c);
Result<Value, SqlError> fn_json_extract(const FunctionCall& c);
Result<Value, SqlError> fn_json_extract_path(const FunctionCall& c);
Result<Value, SqlError> fn_json_extract_path_text(const FunctionCall& c);
Result<Value, SqlError> fn_json_typeof(const FunctionCall& c);
Result<Value, SqlError> fn_json_array_length(const FunctionCall& c);
Result<Value, SqlError> fn_json_object_length(const FunctionCall& c);
Result<Value, SqlError> fn_json_pretty(const FunctionCall& c);
Result<Value, SqlError> fn_json_valid(const FunctionCall& c);

// String and miscellaneous functions.
Result<Value, SqlError> fn_greatest(const FunctionCall& c);
Result<Value, SqlError> fn_least(const FunctionCall& c);
Result<Value, SqlError> fn_min(const FunctionCall& c);
Result<Value, SqlError> fn_nullif(const FunctionCall& c);
Result<Value, SqlError> fn_max(const FunctionCall& c);
Result<Value, SqlError> fn_random(const FunctionCall& c);
Result<Value, SqlError> fn_instr(const FunctionCall& c);
Result<Value, SqlError> fn_replace(const FunctionCall& c);
Result<Value, SqlError> fn_trim(const FunctionCall& c);
Result<Value, SqlError> fn_ltrim(const FunctionCall& c);
Result<Value, SqlError> fn_rtrim(const FunctionCall& c);
Result<Value, SqlError> fn_substr(const FunctionCall& c);
Result<Value, SqlError> fn_length(const FunctionCall& c);
Result<Value, SqlError> fn_lower(const FunctionCall& c);
Result<Value, SqlError> fn_upper(const FunctionCall& c);

}  // namespace orvanta::sql::eval
