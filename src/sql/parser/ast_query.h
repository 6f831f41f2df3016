// Query nodes of the SQL syntax tree: WITH, set operations, SELECT, FROM items
// and joins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/parser/ast_box.h"
#include "sql/parser/ast_common.h"
#include "sql/parser/ast_expr.h"

namespace orvanta::sql::parser {

struct Statement;
struct SetExpr;
struct TableWithJoins;

struct TableAlias {
  Ident name;
  std::vector<Ident> columns;
  bool operator==(const TableAlias&) const = default;
};

struct Cte {
  TableAlias alias;
  Box<Query> query;
  std::optional<bool> materialized;  // MATERIALIZED true, NOT MATERIALIZED false
  bool operator==(const Cte&) const = default;
};

struct With {
  bool recursive = false;
  std::vector<Cte> ctes;
  bool operator==(const With&) const = default;
};

struct OrderBy {
  bool all = false;  // ORDER BY ALL [ASC|DESC] [NULLS ...]
  std::vector<OrderByExpr> exprs;
  std::optional<bool> all_asc;
  std::optional<bool> all_nulls_first;
  bool operator==(const OrderBy&) const = default;
};

struct LimitClause {
  Box<Expr> limit;
  bool limit_all = false;  // LIMIT ALL
  Box<Expr> offset;
  enum class Rows : uint8_t { None, Row, Rows } offset_rows = Rows::None;
  bool comma_form = false;  // LIMIT offset, limit
  bool operator==(const LimitClause&) const = default;
};

struct Fetch {
  Box<Expr> quantity;
  bool percent = false;
  bool with_ties = false;
  bool operator==(const Fetch&) const = default;
};

struct LockClause {
  enum class Type : uint8_t { Update, NoKeyUpdate, Share, KeyShare } type = Type::Update;
  std::vector<ObjectName> of;
  enum class Wait : uint8_t { Default, Nowait, SkipLocked } wait = Wait::Default;
  bool operator==(const LockClause&) const = default;
};

struct Query {
  std::optional<With> with;
  Box<SetExpr> body;
  std::optional<OrderBy> order_by;
  LimitClause limit;
  std::optional<Fetch> fetch;
  std::vector<LockClause> locks;
  uint32_t depth = 1;  // tree height, set by the parser; not part of equality
  friend bool operator==(const Query& a, const Query& b);
};

// --- FROM items -----------------------------------------------------------

struct TableSample {
  Ident method;
  std::vector<Expr> args;
  Box<Expr> repeatable;
  bool operator==(const TableSample&) const = default;
};

struct NamedTable {
  ObjectName name;
  bool only = false;                            // ONLY t
  std::optional<std::vector<FunctionArg>> args; // table function in table position
  bool with_ordinality = false;
  std::optional<TableAlias> alias;
  std::optional<TableSample> sample;
  bool operator==(const NamedTable&) const = default;
};

struct DerivedTable {
  bool lateral = false;
  Box<Query> subquery;
  std::optional<TableAlias> alias;
  std::optional<TableSample> sample;
  bool operator==(const DerivedTable&) const = default;
};

// LATERAL f(args): a function call that is not in the plain table position.
struct LateralFunction {
  ObjectName name;
  std::vector<FunctionArg> args;
  std::optional<TableAlias> alias;
  bool operator==(const LateralFunction&) const = default;
};

struct UnnestTable {
  std::vector<Expr> arrays;
  bool with_ordinality = false;
  std::optional<TableAlias> alias;
  bool operator==(const UnnestTable&) const = default;
};

struct JsonTableOnClause {
  enum class Kind : uint8_t { Null, Error, Default } kind = Kind::Null;
  Literal default_value;
  bool operator==(const JsonTableOnClause&) const = default;
};

struct JsonTableColumn;

struct JsonTableNamedColumn {
  Ident name;
  DataType type;
  bool exists = false;
  Literal path;
  std::optional<JsonTableOnClause> on_empty;
  std::optional<JsonTableOnClause> on_error;
  bool operator==(const JsonTableNamedColumn&) const = default;
};

struct JsonTableOrdinalityColumn {
  Ident name;
  bool operator==(const JsonTableOrdinalityColumn&) const = default;
};

struct JsonTableNestedColumns {
  Literal path;
  std::vector<JsonTableColumn> columns;
  bool operator==(const JsonTableNestedColumns&) const = default;
};

struct JsonTableColumn {
  std::variant<JsonTableNamedColumn, JsonTableOrdinalityColumn, JsonTableNestedColumns> column;
  bool operator==(const JsonTableColumn&) const = default;
};

struct JsonTable {
  Expr json_expr;
  Literal path;
  std::vector<JsonTableColumn> columns;
  std::optional<TableAlias> alias;
  bool operator==(const JsonTable&) const = default;
};

// ( a JOIN b ... ) [alias] used as a FROM item.
struct NestedJoin {
  Box<TableWithJoins> inner;
  std::optional<TableAlias> alias;
  bool operator==(const NestedJoin&) const = default;
};

struct TableFactor {
  std::variant<NamedTable, DerivedTable, LateralFunction, UnnestTable, JsonTable, NestedJoin> factor;
  bool operator==(const TableFactor&) const = default;
};

enum class JoinKind : uint8_t {
  Inner, Left, Right, Full, Cross, LeftSemi, RightSemi, LeftAnti, RightAnti,
  CrossApply, OuterApply,
};

struct JoinConstraint {
  enum class Kind : uint8_t { None, On, Using, Natural } kind = Kind::None;
  Box<Expr> on;
  std::vector<Ident> using_columns;
  bool operator==(const JoinConstraint&) const = default;
};

struct Join {
  TableFactor relation;
  JoinKind kind = JoinKind::Inner;
  JoinConstraint constraint;
  bool global = false;
  bool operator==(const Join&) const = default;
};

struct TableWithJoins {
  TableFactor relation;
  std::vector<Join> joins;
  bool operator==(const TableWithJoins&) const = default;
};

// --- SELECT ----------------------------------------------------------------

struct WildcardOptions {
  std::optional<std::string> ilike;
  std::optional<std::vector<Ident>> exclude;
  std::optional<std::vector<Ident>> except;
  struct Replacement {
    Expr expr;
    Ident name;
    bool operator==(const Replacement&) const = default;
  };
  std::optional<std::vector<Replacement>> replace;
  struct Rename {
    Ident from;
    Ident to;
    bool operator==(const Rename&) const = default;
  };
  std::optional<std::vector<Rename>> rename;
  bool empty() const { return !ilike && !exclude && !except && !replace && !rename; }
  bool operator==(const WildcardOptions&) const = default;
};

struct SelectItem {
  enum class Kind : uint8_t { Expr, ExprWithAlias, Wildcard, QualifiedWildcard } kind = Kind::Expr;
  Expr expr;            // Expr, ExprWithAlias
  Ident alias;          // ExprWithAlias
  ObjectName qualifier; // QualifiedWildcard
  WildcardOptions options;
  bool operator==(const SelectItem&) const = default;
};

struct Top {
  Box<Expr> quantity;
  bool parenthesized = false;
  bool percent = false;
  bool with_ties = false;
  bool operator==(const Top&) const = default;
};

struct SelectInto {
  bool temporary = false;
  bool unlogged = false;
  bool table = false;
  ObjectName name;
  bool operator==(const SelectInto&) const = default;
};

struct GroupBy {
  bool all = false;  // GROUP BY ALL
  std::vector<Expr> exprs;
  enum class Modifier : uint8_t { Rollup, Cube, Totals };
  std::vector<Modifier> modifiers;  // WITH ROLLUP / WITH CUBE / WITH TOTALS
  bool operator==(const GroupBy&) const = default;
};

struct NamedWindow {
  Ident name;
  WindowSpec spec;
  bool operator==(const NamedWindow&) const = default;
};

struct Select {
  enum class Distinct : uint8_t { None, Distinct, On } distinct = Distinct::None;
  std::vector<Expr> distinct_on;
  std::optional<Top> top;
  std::vector<SelectItem> projection;
  std::optional<SelectInto> into;
  std::vector<TableWithJoins> from;
  Box<Expr> selection;
  std::optional<GroupBy> group_by;
  Box<Expr> having;
  std::vector<NamedWindow> windows;
  Box<Expr> qualify;
  bool operator==(const Select&) const = default;
};

struct Values {
  std::vector<std::vector<Expr>> rows;
  bool operator==(const Values&) const = default;
};

enum class SetOperator : uint8_t { Union, Except, Intersect, Minus };
enum class SetQuantifier : uint8_t { None, All, Distinct, ByName, AllByName, DistinctByName };

struct SetOperation {
  SetOperator op = SetOperator::Union;
  SetQuantifier quantifier = SetQuantifier::None;
  Box<SetExpr> left;
  Box<SetExpr> right;
  bool operator==(const SetOperation&) const = default;
};

// TABLE name
struct TableQuery {
  ObjectName name;
  bool operator==(const TableQuery&) const = default;
};

// A data-modifying statement used as a query body (WITH x AS (INSERT ...)).
struct StatementBody {
  Box<Statement> statement;
  bool operator==(const StatementBody&) const = default;
};

struct SetExpr {
  std::variant<Box<Select>, Box<Query>, SetOperation, Values, TableQuery, StatementBody> body;
  uint32_t depth = 1;  // tree height; not part of equality
  friend bool operator==(const SetExpr& a, const SetExpr& b);
};

}  // namespace orvanta::sql::parser
