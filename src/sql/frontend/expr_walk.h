// Walks over the lowered trees, and the questions asked of them without
// evaluating: volatile calls, qualified columns, references to one table,
// subqueries and aggregates.
//
// Layer: sql/frontend. One walk visits every expression reachable from a
// starting point, subqueries included, pre-order (a node before its operands),
// children in their stored order:
//   - operators, IS [NOT] NULL, BETWEEN, LIKE (value, pattern, escape), IS
//     DISTINCT FROM: operands in order; a call's arguments, then its FILTER;
//     IN lists: value, then items; InSet: its value; CASE: operand, each WHEN
//     and THEN, ELSE; COALESCE and ARRAY items; CAST and COLLATE operands;
//     window calls: arguments, PARTITION BY, ORDER BY, then the frame's start
//     and end offsets; ANY/ALL: value, then the array or the subquery; IN,
//     EXISTS and scalar subqueries: value (IN), then the SELECT;
//   - a SELECT: FROM subquery (WITH bodies, then body), FROM arguments, the
//     JSON_TABLE source, expression items of the select list, each join's
//     subquery, arguments and ON, WHERE, ORDER BY, LIMIT, OFFSET, GROUP BY,
//     HAVING;
//   - a set operation: left, right, ORDER BY, OFFSET, LIMIT;
//   - a statement: SELECT (WITH bodies, body); INSERT (RETURNING, source,
//     ON CONFLICT DO UPDATE values and WHERE); UPDATE (RETURNING, SET values,
//     WHERE); DELETE (RETURNING, WHERE); EXPLAIN (the statement it wraps).
// Recursion follows the tree's height, which the parser's cap bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/frontend/expr.h"

namespace orvanta::sql::frontend {

struct SelectItem;
struct SelectStmt;
struct QueryBody;
struct SelectQuery;
struct Statement;

enum class WalkStep : std::uint8_t {
  Continue,      // visit the node's children
  SkipChildren,  // go on with the node's next sibling
  Stop,          // end the walk
};

class ExprVisitor {
 public:
  virtual ~ExprVisitor() = default;
  virtual WalkStep visit(const Expr& expr) = 0;
};

// Each returns false when the visitor stopped the walk.
bool walk(const Expr& expr, ExprVisitor& visitor);
bool walk(const SelectStmt& select, ExprVisitor& visitor);
bool walk(const QueryBody& body, ExprVisitor& visitor);
bool walk(const SelectQuery& query, ExprVisitor& visitor);
bool walk(const Statement& statement, ExprVisitor& visitor);

// Levels of Expr nodes on the longest path from `expr` down (a leaf is 1); the
// expressions of a subquery count one level below the node holding it.
std::size_t expr_height(const Expr& expr);

// ---- Volatile functions ----

// Name (already ASCII upper case, compared exactly) and argument count: NOW,
// AGE with one argument, RAND, RANDOM, LOCALTIME, AT_TIMEZONE, CURRENT_DATE,
// CURRENT_TIME, LOCALTIMESTAMP, CLOCK_TIMESTAMP, CURRENT_TIMESTAMP,
// STATEMENT_TIMESTAMP, TRANSACTION_TIMESTAMP.
bool is_volatile_function_name(std::string_view upper_name, std::size_t arg_count) noexcept;
// The name test, else DATE, TIME or DATETIME without arguments or with a first
// argument that is the text literal "now" in any ASCII case.
bool is_volatile_function_call(std::string_view upper_name, std::span<const Expr> args) noexcept;
// The first volatile call in walk order, its name as written; later finds do
// not replace an earlier one.
void contains_volatile_function(const Expr& expr, std::optional<std::string>& found);
void contains_volatile_function(const SelectQuery& query, std::optional<std::string>& found);
void contains_volatile_function(const Statement& statement, std::optional<std::string>& found);

// ---- Column references ----

// Sets `found` when a QualifiedColumn is reachable; never clears it.
void has_qualified_column(const Expr& expr, bool& found);

// Clears `result` unless every column reference reachable from the expression
// belongs to `table`: unqualified, or qualified by `table` under ASCII case
// folding; and, with `names`, named exactly (byte for byte) by one of them.
struct ReferencesOnly {
  bool result = true;
  std::optional<std::vector<std::string>> names;
  std::string table;
};
void references_only(const Expr& expr, ReferencesOnly& context);

// The top-level expressions of one SELECT: expression items of the select
// list, WHERE, GROUP BY, HAVING, ORDER BY, LIMIT (OFFSET is left to the caller).
class ExprIter {
 public:
  explicit ExprIter(const SelectStmt& select) : select_(select) {}
  const Expr* next();

 private:
  enum class Stage : std::uint8_t { Columns, Where, GroupBy, Having, OrderBy, Limit, Done };
  const SelectStmt& select_;
  Stage stage_ = Stage::Columns;
  std::size_t index_ = 0;
};

// The select list of a WITH item merged into the query reading it: the
// reading list in order, each `*` replaced by copies of the WITH body's items
// unless the WITH body itself selected `*`.
std::vector<SelectItem> collect_items(std::span<const SelectItem> reading, std::span<const SelectItem> with_body);

// ---- Subqueries and aggregates ----

// Sets `found` at IN, EXISTS and scalar subqueries and at ANY/ALL over a
// subquery (not over an array), anywhere; never clears it.
void contains_subquery(const Expr& expr, bool& found);
bool contains_subquery(const Expr& expr);

// COUNT, SUM, AVG, JSON_AGG, JSONB_AGG with any number of arguments; MIN and
// MAX with one; JSON_OBJECT_AGG and JSONB_OBJECT_AGG with two. The name is
// compared in ASCII upper case.
bool is_aggregate_function_name(std::string_view name, std::size_t arg_count);

// An aggregate call or CountStar anywhere outside subqueries; a window call
// counts when `windows_count`. A scalar call contributes its arguments (not its
// FILTER); IN (subquery) only its value; ANY/ALL its value and array.
bool contains_aggregate(const Expr& expr, bool windows_count);

}  // namespace orvanta::sql::frontend
