// eval_function_call: evaluates the arguments, finds the name in the fixed
// table, checks the count, applies the NULL rule and runs the body. A name
// not in the table is refused as "unsupported: scalar function: <NAME>".
#include "sql/eval/function_dispatch.h"

#include <fmt/core.h>

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/never_destroyed.h"
#include "sql/eval/function_call.h"
#include "sql/frontend/expr.h"

namespace orvanta::sql::eval {
namespace {

// Runs calls to the built-in scalar functions from one constant table. Each row ties a name to a
// rule for the argument count, a rule for NULL arguments and a body, and eval_function_call
// applies them in that order once the arguments are evaluated. A body can therefore rely on having
// the number of arguments its row admits, so a row's count and its body have to be changed
// together. The name index is built from the table on first use and only read afterwards. The
// helpers that bodies share for type and size errors are defined here too.
enum class ArityKind : std::uint8_t {
  Exact,      // exactly min: "{} requires {} argument(s), got {}"
  AtLeast,    // min or more: "{} requires at least {} argument(s), got {}" unless `message`
  Range,      // min..max, else `message`
  Unbounded,  // any count, 0 included
};

// Says which arguments make the call NULL before the body runs: any of them, the first, or one of
// the first two. Body and Skipped both leave NULLs to the body, and the dispatcher treats the two
// alike. Under FirstTwo a NULL third argument still reaches the body.
enum class NullRule : std::uint8_t { Any, First, FirstTwo, Body, Skipped };

struct FunctionEntry {
  // Matched byte for byte, so it has to be in upper case like the names in the tree. The text is a
  // literal and lasts as long as the program, which lets the index and FunctionCall hold views of
  // it.
  std::string_view name;
  ArityKind arity;
  // The lowest count for Exact, AtLeast and Range; Unbounded ignores it.
  std::uint8_t min;
  // Read for Range only. The 0 in the AtLeast rows is a filler and not a limit.
  std::uint8_t max;
  // The name is argument 0 and the count argument 1. A pattern that spells the name itself has to
  // write {1} to get the count, since a plain {} would print the name first.
  const char* message;  // fmt pattern over (name, count); null: the standard words
  NullRule nulls;
  // Several rows may point to the same body; the call carries the row's name, so a shared body is
  // able to tell which one was used.
  FunctionBody body;
};

using enum ArityKind;
using enum NullRule;

// This pattern and the next two take only the name; fmt ignores the count that is passed as well.
// TRIM with three arguments reads "TRIM requires 1 or 2 arguments".
constexpr const char* k1or2 = "{} requires 1 or 2 arguments";
constexpr const char* k2or3 = "{} requires 2 or 3 arguments";
constexpr const char* k3or4 = "{} requires 3 or 4 arguments";
// Takes both values: CURRENT_TIME with two arguments reads "CURRENT_TIME requires zero or one
// argument, got 2".
constexpr const char* kZeroOrOne = "{} requires zero or one argument, got {}";
// Replaces the standard AtLeast words for rows whose message leaves out the count received.
constexpr const char* kAtLeast1 = "{} requires at least 1 argument";

// Every built-in scalar function. Rows sharing a body share a handler.
constexpr FunctionEntry kFunctions[] = {
    {"ABS", Exact, 1, 1, nullptr, Any, fn_abs},
    {"CEIL", Exact, 1, 1, nullptr, Any, fn_ceil},
    {"CEILING", Exact, 1, 1, nullptr, Any, fn_ceil},
    {"FLOOR", Exact, 1, 1, nullptr, Any, fn_floor},
    {"ROUND", Range, 1, 2, "ROUND requires 1 or 2 arguments", Any, fn_round},
    {"SIGN", Exact, 1, 1, nullptr, Any, fn_sign},
    {"SQRT", Exact, 1, 1, nullptr, Any, fn_sqrt},
    {"ISFINITE", Exact, 1, 1, nullptr, Any, fn_isfinite},
    {"TYPEOF", Exact, 1, 1, nullptr, Body, fn_typeof},
    {"HEX", Exact, 1, 1, nullptr, Any, fn_hex},
    {"CONCAT", Unbounded, 0, 0, nullptr, Skipped, fn_concat},
    {"MIN", AtLeast, 2, 0, nullptr, Body, fn_min},
    {"MAX", AtLeast, 2, 0, nullptr, Body, fn_max},
    {"LEAST", AtLeast, 1, 0, nullptr, Body, fn_least},
    {"GREATEST", AtLeast, 1, 0, nullptr, Body, fn_greatest},
    {"NULLIF", Exact, 2, 2, nullptr, Body, fn_nullif},
    {"RANDOM", Exact, 0, 0, nullptr, Body, fn_random},
    {"LENGTH", Exact, 1, 1, nullptr, Body, fn_length},
    {"LOWER", Exact, 1, 1, nullptr, Body, fn_lower},
    {"UPPER", Exact, 1, 1, nullptr, Body, fn_upper},
    {"TRIM", Range, 1, 2, k1or2, Body, fn_trim},
    {"LTRIM", Range, 1, 2, k1or2, Body, fn_ltrim},
    {"RTRIM", Range, 1, 2, k1or2, Body, fn_rtrim},
    {"SUBSTR", Range, 2, 3, k2or3, Body, fn_substr},
    {"SUBSTRING", Range, 2, 3, k2or3, Body, fn_substr},
    {"REPLACE", Exact, 3, 3, nullptr, Body, fn_replace},
    {"INSTR", Exact, 2, 2, nullptr, Body, fn_instr},
    {"NOW", Exact, 0, 0, nullptr, Body, fn_now},
    {"CURRENT_TIMESTAMP", Range, 0, 1, kZeroOrOne, Body, fn_current_timestamp},
    {"LOCALTIMESTAMP", Range, 0, 1, kZeroOrOne, Body, fn_localtimestamp},
    {"CURRENT_TIME", Range, 0, 1, kZeroOrOne, Body, fn_current_time},
    {"LOCALTIME", Range, 0, 1, kZeroOrOne, Body, fn_current_time},
    {"CURRENT_DATE", Exact, 0, 0, nullptr, Body, fn_current_date},
    {"STATEMENT_TIMESTAMP", Exact, 0, 0, nullptr, Body, fn_statement_timestamp},
    {"CLOCK_TIMESTAMP", Exact, 0, 0, nullptr, Body, fn_clock_timestamp},
    {"TRANSACTION_TIMESTAMP", Exact, 0, 0, nullptr, Body, fn_transaction_timestamp},
    {"DATE", Unbounded, 0, 0, nullptr, First, fn_date},
    {"TIME", Unbounded, 0, 0, nullptr, First, fn_time},
    {"DATETIME", Unbounded, 0, 0, nullptr, First, fn_datetime},
    {"DATE_BIN", Exact, 3, 3, nullptr, Any, fn_date_bin},
    {"MAKE_INTERVAL", Range, 0, 7, "MAKE_INTERVAL accepts at most 7 arguments", Skipped, fn_make_interval},
    {"AT_TIMEZONE", Exact, 2, 2, nullptr, Body, fn_at_timezone},
    {"JULIANDAY", AtLeast, 1, 0, "JULIANDAY requires at least 1 argument", First, fn_julianday},
    {"UNIXEPOCH", AtLeast, 1, 0, "UNIXEPOCH requires at least 1 argument", First, fn_unixepoch},
    {"TIMEDIFF", Exact, 2, 2, nullptr, Body, fn_timediff},
    {"STRFTIME", AtLeast, 2, 0, "STRFTIME requires format + value", FirstTwo, fn_strftime},
    // 1 or 2; any other count fails the exact check for 2.
    {"AGE", Range, 1, 2, "{} requires 2 argument(s), got {}", Body, fn_age},
    {"JUSTIFY_INTERVAL", Exact, 1, 1, nullptr, Any, fn_justify_interval},
    {"JUSTIFY_HOURS", Exact, 1, 1, nullptr, Any, fn_justify_hours},
    {"JUSTIFY_DAYS", Exact, 1, 1, nullptr, Any, fn_justify_days},
    {"MAKE_DATE", Exact, 3, 3, nullptr, Any, fn_make_date},
    {"MAKE_TIME", Exact, 3, 3, nullptr, Any, fn_make_time},
    {"MAKE_TIMESTAMP", Exact, 6, 6, nullptr, Any, fn_make_timestamp},
    {"DATE_TRUNC", Range, 2, 3, "DATE_TRUNC requires 2 or 3 arguments", Body, fn_date_trunc},
    {"DATE_PART", Exact, 2, 2, nullptr, Body, fn_date_part},
    {"DATEPART", Exact, 2, 2, nullptr, Body, fn_date_part},
    {"EXTRACT", Exact, 2, 2, nullptr, Body, fn_date_part},
    {"TO_JSON", Exact, 1, 1, nullptr, Any, fn_to_json},
    {"TO_JSONB", Exact, 1, 1, nullptr, Any, fn_to_json},
    {"ROW_TO_JSON", Exact, 1, 1, nullptr, Body, fn_to_json},
    {"ROW_TO_JSONB", Exact, 1, 1, nullptr, Body, fn_to_json},
    {"JSON_BUILD_ARRAY", Unbounded, 0, 0, nullptr, Body, fn_json_build_array},
    {"JSONB_BUILD_ARRAY", Unbounded, 0, 0, nullptr, Body, fn_json_build_array},
    {"JSON_BUILD_OBJECT", Unbounded, 0, 0, nullptr, Body, fn_json_build_object},
    {"JSONB_BUILD_OBJECT", Unbounded, 0, 0, nullptr, Body, fn_json_build_object},
    {"JSON_OBJECT", Unbounded, 0, 0, nullptr, Body, fn_json_object},
    {"JSON_EXTRACT_PATH", AtLeast, 1, 0, kAtLeast1, First, fn_json_extract_path},
    {"JSONB_EXTRACT_PATH", AtLeast, 1, 0, kAtLeast1, First, fn_json_extract_path},
    {"JSON_EXTRACT_PATH_TEXT", AtLeast, 1, 0, kAtLeast1, First, fn_json_extract_path_text},
    {"JSONB_EXTRACT_PATH_TEXT", AtLeast, 1, 0, kAtLeast1, First, fn_json_extract_path_text},
    {"JSON_EXTRACT", Exact, 2, 2, nullptr, FirstTwo, fn_json_extract},
    {"JSON_SET", Range, 3, 4, k3or4, First, fn_json_set},
    {"JSONB_SET", Range, 3, 4, k3or4, First, fn_json_set},
    {"JSON_INSERT", Range, 3, 4, k3or4, First, fn_json_insert},
    {"JSONB_INSERT", Range, 3, 4, k3or4, First, fn_json_insert},
    {"JSON_PRETTY", Exact, 1, 1, nullptr, Any, fn_json_pretty},
    {"JSONB_PRETTY", Exact, 1, 1, nullptr, Any, fn_json_pretty},
    {"JSON_TYPEOF", Exact, 1, 1, nullptr, Any, fn_json_typeof},
    {"JSONB_TYPEOF", Exact, 1, 1, nullptr, Any, fn_json_typeof},
    {"JSON_STRIP_NULLS", Exact, 1, 1, nullptr, Any, fn_json_strip_nulls},
    {"JSONB_STRIP_NULLS", Exact, 1, 1, nullptr, Any, fn_json_strip_nulls},
    {"JSON_ARRAY_LENGTH", Exact, 1, 1, nullptr, Any, fn_json_array_length},
    {"JSONB_ARRAY_LENGTH", Exact, 1, 1, nullptr, Any, fn_json_array_length},
    {"JSON_OBJECT_LENGTH", Exact, 1, 1, nullptr, Any, fn_json_object_length},
    {"JSONB_OBJECT_LENGTH", Exact, 1, 1, nullptr, Any, fn_json_object_length},
    {"JSON_VALID", Exact, 1, 1, nullptr, Any, fn_json_valid},
    {"JSON_QUERY", Exact, 2, 2, nullptr, FirstTwo, fn_json_query},
    {"JSON_VALUE", Exact, 2, 2, nullptr, FirstTwo, fn_json_value},
    {"JSON_EXISTS", Exact, 2, 2, nullptr, FirstTwo, fn_json_exists},
    {"JSON_HAS_KEY", Exact, 2, 2, nullptr, FirstTwo, fn_json_has_key},
    {"JSONB_HAS_KEY", Exact, 2, 2, nullptr, FirstTwo, fn_json_has_key},
    {"JSON_HAS_ANY_KEY", Exact, 2, 2, nullptr, FirstTwo, fn_json_has_any_key},
    {"JSONB_HAS_ANY_KEY", Exact, 2, 2, nullptr, FirstTwo, fn_json_has_any_key},
    {"JSON_HAS_ALL_KEYS", Exact, 2, 2, nullptr, FirstTwo, fn_json_has_all_keys},
    {"JSONB_HAS_ALL_KEYS", Exact, 2, 2, nullptr, FirstTwo, fn_json_has_all_keys},
    {"JSONB_PATH_EXISTS", AtLeast, 2, 0, nullptr, FirstTwo, fn_jsonb_path_exists},
    {"JSONB_PATH_MATCH", AtLeast, 2, 0, nullptr, FirstTwo, fn_jsonb_path_match},
    {"JSONB_PATH_QUERY_ARRAY", AtLeast, 2, 0, nullptr, FirstTwo, fn_jsonb_path_query_array},
    {"JSONB_PATH_QUERY_FIRST", AtLeast, 2, 0, nullptr, FirstTwo, fn_jsonb_path_query_first},
    {"JSONB_PATH_EXISTS_TZ", AtLeast, 2, 0, nullptr, FirstTwo, fn_jsonb_path_exists},
    {"JSONB_PATH_MATCH_TZ", AtLeast, 2, 0, nullptr, FirstTwo, fn_jsonb_path_match},
    {"JSONB_PATH_QUERY_ARRAY_TZ", AtLeast, 2, 0, nullptr, FirstTwo, fn_jsonb_path_query_array},
    {"JSONB_PATH_QUERY_FIRST_TZ", AtLeast, 2, 0, nullptr, FirstTwo, fn_jsonb_path_query_first},
    {"JSONB_PATH_QUERY_TZ", AtLeast, 2, 0, nullptr, FirstTwo, fn_jsonb_path_query_first},
    // Text search: the count messages name the functions in lower case.
    {"TO_TSVECTOR", Range, 1, 2, "to_tsvector requires 1 or 2 arguments", Any, fn_to_tsvector},
    {"TO_TSQUERY", Range, 1, 2, "to_tsquery requires 1 or 2 arguments", Any, fn_to_tsquery},
    {"PLAINTO_TSQUERY", Range, 1, 2, "plainto_tsquery requires 1 or 2 arguments", Any, fn_plainto_tsquery},
    {"PHRASETO_TSQUERY", Range, 1, 2, "phraseto_tsquery requires 1 or 2 arguments", Any, fn_phraseto_tsquery},
    {"WEBSEARCH_TO_TSQUERY", Range, 1, 2, "websearch_to_tsquery requires 1 or 2 arguments", Any,
     fn_websearch_to_tsquery},
    {"STRIP", Exact, 1, 1, "strip requires 1 argument(s), got {1}", Any, fn_strip},
    {"SETWEIGHT", Range, 2, 3, "setweight requires 2 argument(s), got {1}", Any, fn_setweight},
    {"NUMNODE", Exact, 1, 1, "numnode requires 1 argument(s), got {1}", Any, fn_numnode},
    {"TS_LEXIZE", Exact, 2, 2, "ts_lexize requires 2 arguments (config, word)", Any, fn_ts_lexize},
    {"TS_HEADLINE", Range, 2, 4, "ts_headline requires 2 to 4 arguments", Any, fn_ts_headline},
    // A NULL normalisation argument gives NULL only after the type checks.
    {"TS_RANK", Range, 2, 3, "ts_rank requires 2 or 3 arguments", FirstTwo, fn_ts_rank},
    {"TS_RANK_CD", Range, 2, 3, "ts_rank_cd requires 2 or 3 arguments", FirstTwo, fn_ts_rank_cd},
};

// Returns null for an unknown name, which the caller turns into the unsupported error. The pointer
// refers to the constant table and stays valid for the whole run.
const FunctionEntry* find_function(std::string_view name) {
  // A function-local static is initialised once even when several threads arrive together, and the
  // later lookups only read it, so no lock is needed.
  static const NeverDestroyed<std::unordered_map<std::string_view, const FunctionEntry*>> index([] {
    std::unordered_map<std::string_view, const FunctionEntry*> m;
    // emplace keeps the first entry for a key, so a second row with the same name would be ignored
    // without any notice. Keys and pointers refer to static data, and nothing is copied from the
    // rows.
    for (const FunctionEntry& e : kFunctions) m.emplace(e.name, &e);
    return m;
  }());
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

// Expects a count that arity_ok has refused, and only chooses the words. A row's own message comes
// before the standard ones, whatever its arity kind.
SqlError arity_error(const FunctionEntry& f, std::size_t count) {
  if (f.message != nullptr) {
    // The pattern comes from the table at run time, so fmt cannot check it while compiling; a
    // malformed one would throw only when the error is being reported. AGE with three arguments
    // gives "AGE requires 2 argument(s), got 3".
    return SqlError::InvalidValue{fmt::format(fmt::runtime(f.message), f.name, count)};
  }
  // MIN with one argument gives "MIN requires at least 2 argument(s), got 1".
  if (f.arity == AtLeast) {
    return SqlError::InvalidValue{
        fmt::format("{} requires at least {} argument(s), got {}", f.name, f.min, count)};
  }
  // Names a single count, which suits Exact: ABS with two arguments gives "ABS requires 1
  // argument(s), got 2". A Range row has to bring its own message, as these words would mention
  // only its minimum.
  return SqlError::InvalidValue{fmt::format("{} requires {} argument(s), got {}", f.name, f.min, count)};
}

// Both ends of a Range are included: ROUND, with 1 and 2, takes one or two arguments and refuses
// none or three.
bool arity_ok(const FunctionEntry& f, std::size_t count) {
  switch (f.arity) {
    case Exact: return count == f.min;
    case AtLeast: return count >= f.min;
    case Range: return count >= f.min && count <= f.max;
    case Unbounded: return true;
  }
  // Each enumerator returns above; this line covers a value outside them and refuses the call.
  return false;
}

// Whether the NULL rule answers NULL without running the body.
bool null_short_circuits(NullRule rule, std::span<const Value> args) {
  // The number of leading arguments to look at; the rules differ in nothing else.
  std::size_t checked = 0;
  switch (rule) {
    // With no arguments there is nothing to look at, so the body runs.
    case Any: checked = args.size(); break;
    // The cap by the real count matters for DATE, TIME and DATETIME, which accept an empty
    // argument list: without it the loop would read args[0] of an empty span.
    case First: checked = std::min<std::size_t>(1, args.size()); break;
    case FirstTwo: checked = std::min<std::size_t>(2, args.size()); break;
    case Body:
    case Skipped: return false;
  }
  // JSON_SET has the rule First, so checked is 1: a NULL document answers NULL here, while a NULL
  // in a later argument is left to fn_json_set. STRFTIME looks at two, so a NULL third argument
  // goes to its body.
  for (std::size_t i = 0; i < checked; ++i) {
    if (args[i].is_null()) return true;
  }
  return false;
}

SqlError unsupported(std::string_view name) {
  return SqlError::Unsupported{"scalar function: " + std::string(name)};
}

}  // namespace

// Gives the bare error and not a Result, so a body wraps it in std::unexpected itself. The second
// part is taken from the type the value reports.
SqlError type_mismatch(std::string_view expected, const Value& v) {
  return SqlError::TypeMismatch{std::string(expected), v.data_type().to_string()};
}

Result<void, SqlError> check_result_size(std::size_t bytes) {
  // The limit itself is allowed: 1073741824 bytes pass and 1073741825 are refused. The check is of
  // use only if it runs before the result is allocated.
  if (bytes > kMaxFunctionResultBytes) {
    return std::unexpected(SqlError::InvalidValue{
        fmt::format("function result of {} bytes exceeds the largest value ({} bytes)", bytes,
                    kMaxFunctionResultBytes)});
  }
  return {};
}

// The order of the steps decides which error a faulty call reports: one from an argument comes
// first, then an unknown name, then a wrong count. The NULL rule comes after these, so ABS(NULL,
// NULL) is a count error and not NULL.
Result<Value, SqlError> eval_function_call(std::string_view name, std::span<const Expr> args,
                                           const EvalEnv& env) {
  // Owns the evaluated arguments until the body has returned, since FunctionCall holds only a span
  // over them.
  std::vector<Value> values;
  values.reserve(args.size());
  // Each argument is evaluated from left to right, even when an earlier one is NULL and will
  // decide the result; the first error ends the call.
  for (const Expr& arg : args) values.push_back(ORV_TRY(eval_expr_in_context(arg, env)));

  const FunctionEntry* f = find_function(name);
  if (f == nullptr) return std::unexpected(unsupported(name));
  if (!arity_ok(*f, values.size())) return std::unexpected(arity_error(*f, values.size()));
  if (null_short_circuits(f->nulls, values)) return Value::null();
  // Values and expressions run in parallel, so args[i] in the call is the value of exprs[i]. The
  // name passed on is the table's copy, which does not depend on the lifetime of the caller's
  // string.
  return f->body(FunctionCall{f->name, values, args, env});
}

}  // namespace orvanta::sql::eval
