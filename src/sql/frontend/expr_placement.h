// Placement rules: which constructs an expression may hold where its value
// must be a function of the row alone (stored expressions, RETURNING), and the
// static type of an expression where it is fixed.
//
// Layer: sql/frontend. Every check reports the first finding in pre-order walk
// order (expr_walk.h) as SqlError::Unsupported; the predicates never fail.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/value/data_type.h"
#include "sql/frontend/expr.h"
#include "sql/parser/ast_expr.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

// Over the parser's tree, before lowering: "window functions are not allowed
// in {clause}" for a call with OVER, "aggregate functions are not allowed in
// {clause}" for a call of one of the 19 aggregate names (MIN and MAX only
// with fewer than two arguments: with more they are scalar). Descends only through
// operators, parentheses, casts, CASE branches (not its operand) and the
// positional arguments of calls.
Result<void, SqlError> check_aggregate_window_placement(const parser::Expr& expr, std::string_view clause);
// The same for aggregate calls alone: a window call is neither refused nor
// entered (WHERE refuses it later with its own message).
Result<void, SqlError> check_aggregate_placement(const parser::Expr& expr, std::string_view clause);

// What makes an expression's value depend on more than its row.
struct TimeDependence {
  enum class Kind : std::uint8_t { None, VolatileCall, SessionTimeZone };
  Kind kind = Kind::None;
  std::string function;  // VolatileCall: the call's name as stored
};
TimeDependence scan_time_dependence(const Expr& expr);

// "volatile function {}() not allowed in {clause}" or
// "session-time-zone-dependent JSON path evaluation not allowed in {clause}".
Result<void, SqlError> check_session_tz_jsonpath(const Expr& expr, std::string_view clause);

// Whether a call of a JSON path function (name in upper case) depends on the
// session time zone: the _TZ forms always, the other path functions when their
// path argument (the second) does.
bool is_session_tz_jsonpath_function(std::string_view upper_name, std::span<const Expr> args);
// Whether a call (upper-cased name) gives the same value for the same
// arguments within a statement: not a volatile call (RANDOM, the clock, a
// 'now' argument), not a session-time-zone path function, and DATE, TIME and
// DATETIME only with a literal first argument.
bool is_deterministic_call(std::string_view upper_name, std::span<const Expr> args);
// True when `path_arg` is absent, is not a text literal, or holds a path that
// does not parse or needs the session time zone.
bool jsonpath_uses_session_tz(const Expr* path_arg);
// The text of a TEXT literal, looking through a CAST to TEXT and a COLLATE.
std::optional<std::string_view> literal_text_of(const Expr& expr);

// The first construct not allowed in a stored predicate: "cross-table
// references", "aggregates", "non-deterministic functions", "subqueries",
// "bound parameters" or "window functions"; none when the expression is clean.
std::optional<std::string_view> check_stored_expr_rules(const Expr& expr);

// "{clause} cannot contain bound parameters" for a $n anywhere in an
// expression that is stored (DEFAULT, CHECK, GENERATED, index expression,
// partial-index predicate): a stored $1 would read whatever the running
// statement binds.
Result<void, SqlError> refuse_bound_parameters(const Expr& expr, std::string_view clause);

// The static type where it is fixed: literals and bound columns by their
// value, casts by their target, COLLATE by its operand, the tsvector and
// tsquery builders by their result; unknown otherwise.
std::optional<DataType> infer_type(const Expr& expr);

// BoundColumn or InputRef anywhere, subqueries included: such an expression
// refers to runtime row positions and cannot be stored as SQL text.
bool has_runtime_bound_columns(const Expr& expr);

}  // namespace orvanta::sql::frontend
