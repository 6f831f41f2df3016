// The SQL/JSON path functions (JSONB_PATH_*, JSON_QUERY, JSON_VALUE,
// JSON_EXISTS) and the path operators `@?` and `@@` over JSON operands.
#include "sql/eval/eval_context.h"
#include "sql/eval/function_call.h"
#include "sql/eval/json_path_functions.h"
#include "sql/json/json_sql.h"
#include "sql/json/path/path_sql.h"

namespace orvanta::sql::eval {
namespace {

using jsonpath::PathRun;

SqlError invalid(std::string text) { return SqlError(SqlError::InvalidValue{std::move(text)}); }

// The converted arguments of one call, held by value so that run can borrow them. `vars` stays
// empty when the call has no third argument, and `silent` stays false without a fourth.
struct PathArgs {
  JsonValue target;
  std::string path;
  std::optional<JsonValue> vars;
  bool silent = false;
};

// Converts target, path, vars and silent in argument order; `lower` names
// the function in its own argument-count message.
Result<PathArgs, SqlError> path_args(const FunctionCall& c, const char* lower, CancelPoll& poll) {
  ORV_TRY(poll.check());
  // Just the upper bound is tested here. args[0] and args[1] are read unconditionally below, so a
  // caller must have at least two arguments.
  if (c.args.size() > 4) return std::unexpected(invalid(std::string(lower) + ": expected 2..=4 arguments"));
  PathArgs a;
  a.target = ORV_TRY(json_from_sql_value(c.args[0], poll));
  a.path = ORV_TRY(jsonpath::jsonpath_text_argument(c.args[1]));
  if (c.args.size() >= 3) a.vars = ORV_TRY(jsonpath::jsonpath_vars_argument(c.args[2], poll));
  if (c.args.size() == 4) a.silent = ORV_TRY(jsonpath::jsonpath_silent_argument(c.args[3]));
  ORV_TRY(poll.check());
  return a;
}

// The statement's session zone, which datetime steps read.
std::optional<jsonpath::PathSessionZone> session_zone() {
  // Without a zone set for the statement the evaluation receives none, and no default is made up
  // here.
  const std::optional<JsonPathZone> z = current_json_path_zone();
  if (!z) return std::nullopt;
  return jsonpath::PathSessionZone{z->zone, z->date};
}

// Callers that need one item, or just whether there is one, set `first_only`; those that count or
// collect items leave it off. `use_tz` defaults to off for the functions that have no _TZ form.
Result<PathRun, SqlError> run(const PathArgs& a, bool first_only, CancelPoll& poll, bool use_tz = false) {
  PathRun r = ORV_TRY(
      jsonpath::jsonpath_run(a.target, a.path, a.vars, a.silent, first_only, poll, use_tz, session_zone()));
  ORV_TRY(poll.check());
  return r;
}

// One JSON boolean as BOOLEAN; anything else NULL when silent, else an error
// naming the function.
Result<Value, SqlError> match_result(const PathRun& r, bool silent, const std::string& name) {
  // Tested before the items, so a suppressed evaluation gives NULL whatever it had collected.
  if (r.suppressed) return Value();
  // No item at all is as wrong as two: an empty result is not read as false, and two true items
  // are not merged into one.
  if (r.items.size() != 1) {
    if (silent) return Value();
    return std::unexpected(invalid(name + ": expected exactly one boolean result"));
  }
  // A JSON null is not a boolean, so it also ends in NULL or in the error, depending on `silent`.
  if (r.items[0].kind() != JsonValue::Kind::Bool) {
    if (silent) return Value();
    return std::unexpected(invalid(name + ": result is not a boolean"));
  }
  return Value::boolean(r.items[0].as_bool());
}

Result<Value, SqlError> jsonb_of(const JsonValue& tree, CancelPoll& poll) {
  // The false asks for the JSONB form; fn_json_value passes true for the same parameter and reads
  // JSON text from the result.
  Value v = ORV_TRY(json_tree_to_value(tree, false, poll));
  ORV_TRY(poll.check());
  return v;
}

}  // namespace

namespace {

// The session-zone forms run the same bodies with `use_tz` on.
bool tz_form(const FunctionCall& c) { return c.name.ends_with("_TZ"); }

}  // namespace

Result<Value, SqlError> fn_jsonb_path_exists(const FunctionCall& c) {
  CancelPoll poll(c.env.scope.interrupt);
  const PathArgs a = ORV_TRY(path_args(c, tz_form(c) ? "jsonb_path_exists_tz" : "jsonb_path_exists", poll));
  const PathRun r = ORV_TRY(run(a, true, poll, tz_form(c)));
  // A suppressed error gives NULL, which keeps "could not be evaluated" apart from the FALSE of a
  // path that selects nothing.
  if (r.suppressed) return Value();
  return Value::boolean(!r.items.empty());
}

Result<Value, SqlError> fn_jsonb_path_match(const FunctionCall& c) {
  CancelPoll poll(c.env.scope.interrupt);
  // Kept as a named string because two steps use it: the argument-count message and the errors of
  // match_result.
  const std::string name = tz_form(c) ? "jsonb_path_match_tz" : "jsonb_path_match";
  const PathArgs a = ORV_TRY(path_args(c, name.c_str(), poll));
  // All items are requested, since stopping at the first would hide a second one and match_result
  // could not insist on exactly one.
  const PathRun r = ORV_TRY(run(a, false, poll, tz_form(c)));
  return match_result(r, a.silent, name);
}

Result<Value, SqlError> fn_jsonb_path_query_array(const FunctionCall& c) {
  CancelPoll poll(c.env.scope.interrupt);
  const PathArgs a =
      ORV_TRY(path_args(c, tz_form(c) ? "jsonb_path_query_array_tz" : "jsonb_path_query_array", poll));
  PathRun r = ORV_TRY(run(a, false, poll, tz_form(c)));
  // A path that selects nothing gives an empty array here, where fn_jsonb_path_query_first gives
  // NULL.
  return jsonb_of(JsonValue::array(std::move(r.items)), poll);
}

Result<Value, SqlError> fn_jsonb_path_query_first(const FunctionCall& c) {
  CancelPoll poll(c.env.scope.interrupt);
  // A scalar JSONB_PATH_QUERY_TZ is the first item, as the _FIRST_TZ form.
  const PathArgs a =
      ORV_TRY(path_args(c, tz_form(c) ? "jsonb_path_query_first_tz" : "jsonb_path_query_first", poll));
  const PathRun r = ORV_TRY(run(a, true, poll, tz_form(c)));
  if (r.items.empty()) return Value();
  return jsonb_of(r.items[0], poll);
}

namespace {
// Argument conversion for JSON_QUERY, JSON_VALUE and JSON_EXISTS. It reads document and path and
// leaves `vars` empty and `silent` false.
Result<PathArgs, SqlError> query_args(const FunctionCall& c, CancelPoll& poll) {
  ORV_TRY(poll.check());
  PathArgs a;
  a.target = ORV_TRY(json_from_sql_value(c.args[0], poll));
  a.path = ORV_TRY(jsonpath::jsonpath_text_argument(c.args[1]));
  ORV_TRY(poll.check());
  return a;
}
}  // namespace

Result<Value, SqlError> fn_json_query(const FunctionCall& c) {
  CancelPoll poll(c.env.scope.interrupt);
  const PathArgs a = ORV_TRY(query_args(c, poll));
  PathRun r = ORV_TRY(run(a, false, poll));
  // The shape depends on the count: no item gives NULL, a single item is returned bare, and
  // several are wrapped in an array. The items 1 and 2 give [1,2], while 1 alone gives 1 and not
  // [1].
  if (r.items.empty()) return Value();
  if (r.items.size() == 1) return jsonb_of(r.items[0], poll);
  return jsonb_of(JsonValue::array(std::move(r.items)), poll);
}

Result<Value, SqlError> fn_json_value(const FunctionCall& c) {
  CancelPoll poll(c.env.scope.interrupt);
  const PathArgs a = ORV_TRY(query_args(c, poll));
  const PathRun r = ORV_TRY(run(a, true, poll));
  // A JSON null and a missing item both become SQL NULL, so the result does not tell them apart.
  if (r.items.empty() || r.items[0].is_null()) return Value();
  const JsonValue& item = r.items[0];
  // A string gives its content without the JSON quotes; every other kind, objects and arrays
  // included, gives its JSON text, such as true for a boolean.
  if (item.kind() == JsonValue::Kind::String) return Value::text(item.as_string());
  const Value json = ORV_TRY(json_tree_to_value(item, true, poll));
  return Value::text(json.as_json());
}

Result<Value, SqlError> fn_json_exists(const FunctionCall& c) {
  CancelPoll poll(c.env.scope.interrupt);
  const PathArgs a = ORV_TRY(query_args(c, poll));
  const PathRun r = ORV_TRY(run(a, true, poll));
  return Value::boolean(!r.items.empty());
}

Result<Value, SqlError> json_path_operator(const Value& left, const Value& right, bool match, bool use_tz,
                                           const CancelFlag* interrupt) {
  CancelPoll poll(interrupt);
  ORV_TRY(poll.check());
  // Tested before either operand is converted, so the error can name both operand types. With
  // `use_tz`, or for the existence operator, jsonpath_text_argument judges the right operand
  // instead.
  if (match && !use_tz && !right.is(TypeTag::Text)) {
    return std::unexpected(SqlError(SqlError::TypeMismatch{
        "JSONB @@ text, tsvector @@ tsquery", left.data_type().to_string() + " @@ " + right.data_type().to_string()}));
  }
  const JsonValue target = ORV_TRY(json_from_sql_value(left, poll));
  const std::string path = ORV_TRY(jsonpath::jsonpath_text_argument(right));
  // Existence needs one item, so the run may stop early; a match has to see them all, because a
  // later item can decide the answer.
  const PathRun r =
      ORV_TRY(jsonpath::jsonpath_run(target, path, std::nullopt, false, !match, poll, use_tz, session_zone()));
  ORV_TRY(poll.check());
  if (!match) return Value::boolean(!r.items.empty());
  // This form follows the function's strict rule: anything but exactly one boolean is an error, as
  // silent is passed as false.
  if (use_tz) return match_result(r, false, "jsonb_path_match_tz");
  // Plain `@@` is looser: one true among the items is enough, and items that are not boolean are
  // passed over. The items false, 3, true give TRUE here but would be an error in match_result; no
  // items give FALSE.
  for (const JsonValue& item : r.items) {
    if (item.kind() == JsonValue::Kind::Bool && item.as_bool()) return Value::boolean(true);
  }
  return Value::boolean(false);
}

}  // namespace orvanta::sql::eval
