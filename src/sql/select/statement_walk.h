// Questions asked of lowered statements before they run: subqueries,
// parameters, session-dependence, column range bounds, primary-key
// equalities and projected column positions. None of them changes the tree
// or fails.
//
// Layer: sql/select. Every walk visits the expressions of the statement in
// the order of the front end's walk (expr_walk.h), subqueries included. The
// AND chains of column_range_bounds and primary_key_equalities are followed
// with loops and an explicit stack, so long chains do not deepen the call
// stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/frontend/expr.h"
#include "sql/value/value.h"

namespace orvanta::sql {
struct IndexSchema;
struct TableColumn;
struct TableSchema;
}  // namespace orvanta::sql
namespace orvanta::sql::frontend {
struct QueryBody;
struct SelectItem;
struct SelectStmt;
struct Statement;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::select {

// True when WHERE, HAVING, a select expression, an ORDER BY or GROUP BY
// expression, a join's ON condition, LIMIT or OFFSET holds a subquery; FROM
// subqueries are not examined.
bool select_has_subquery(const frontend::SelectStmt& select);

// Set `found` when a `$n` occurs anywhere (FROM subqueries included).
void select_has_parameter(const frontend::SelectStmt& select, bool& found);
void query_has_parameter(const frontend::QueryBody& body, bool& found);
void statement_has_parameter(const frontend::Statement& statement, bool& found);

// The highest n among the statement's `$n`, 0 without parameters.
std::size_t statement_param_count(const frontend::Statement& statement);

// Clears `stable` when the value can depend on session state or on what a
// cached plan cannot hold: subqueries, window calls, ANY/ALL, the session
// time-zone JSON path operators and functions, and non-deterministic calls.
void expr_depends_on_session(const Expr& expr, bool& stable);
void select_depends_on_session(const frontend::SelectStmt& select, bool& stable);
void statement_depends_on_session(const frontend::Statement& statement, bool& stable);

// One range bound on a column: `op` is <, >, <= or >=; the operand a value or
// a parameter number.
struct RangeBound {
  frontend::BinaryOperator op = frontend::BinaryOperator::GtEq;
  std::variant<Value, std::size_t> operand;
};

// True when `where` is an AND chain of range comparisons of the named column
// (ASCII case-insensitive) with literals or parameters; one bound appended
// per comparison, mirrored when the column is on the right. On false the
// list holds what was appended before the failure.
bool column_range_bounds(const Expr& where, std::string_view column, std::vector<RangeBound>& bounds);

// A Column, or the column part of a QualifiedColumn, whose lower-cased name
// equals `lowered`.
bool is_named_column(std::string_view lowered, const Expr& expr);

// A primary-key column's value in a WHERE: a literal or a parameter number.
using KeySlotValue = std::variant<Value, std::size_t>;

// One value per primary-key column (in key order) when the WHERE's AND chain
// fixes every key column by `=` with a literal or parameter; none otherwise.
// `reference` is the name the statement uses for the table; a bare column
// counts only when none of `other_scopes` has a column of that name. Of two
// equalities on one column the one met first, walking right sides first,
// wins.
std::optional<std::vector<KeySlotValue>> primary_key_equalities(
    std::string_view reference, const TableSchema& table,
    std::span<const std::vector<std::string>> other_scopes, const Expr* where);

// True at the first expression item holding an aggregate call (window calls
// not counted) or a subquery.
bool select_has_aggregate_or_subquery(std::span<const frontend::SelectItem> items);

// The column positions a select list projects (`*`: every column; a column
// reference: the first column of that lower-cased name); none for any other
// item or an unknown name.
std::optional<std::vector<std::uint16_t>> select_column_positions(
    std::span<const frontend::SelectItem> items, std::span<const TableColumn> columns);

// The table positions of an index's plain-column key parts, in key order.
std::vector<std::uint16_t> index_column_positions(const IndexSchema& index);

// The index just past the first name equal to `name` under ASCII case
// folding, starting at `from`; none when there is no such name.
std::optional<std::size_t> find_name_ignore_case(std::span<const std::string> names, std::size_t from,
                                                 std::string_view name);

}  // namespace orvanta::sql::select
