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
#include "sql/parser/ast_from_sources.h"

namespace orvanta::sql::parser {

struct Statement;
struct SetExpr;
struct TableWithJoins;

struct Cte {
  TableAlias alias;
  Box<Query> query;
  std::optional<bool> materialized;  // MATERIALIZED true, NOT MATERIALIZED false
  std::optional<Ident> from;         // WITH x AS (...) FROM y
  bool operator==(const Cte&) const = default;
};

struct With {
  bool recursive = false;
  std::vector<Cte> ctes;
  bool operator==(const With&) const = default;
};

struct InterpolateItem {
  Ident column;
  Box<Expr> expr;  // column AS expr
  bool operator==(const InterpolateItem&) const = default;
};

// ORDER BY ... INTERPOLATE [(column [AS expr], ...)]
struct Interpolate {
  bool parenthesized = false;
  std::vector<InterpolateItem> items;
  bool operator==(const Interpolate&) const = default;
};

struct OrderBy {
  bool all = false;  // ORDER BY ALL [ASC|DESC] [NULLS ...]
  std::vector<OrderByExpr> exprs;
  std::optional<bool> all_asc;
  std::optional<bool> all_nulls_first;
  std::optional<Interpolate> interpolate;
  bool operator==(const OrderBy&) const = default;
};

struct LimitClause {
  Box<Expr> limit;
  bool limit_all = false;  // LIMIT ALL
  Box<Expr> offset;
  enum class Rows : uint8_t { None, Row, Rows } offset_rows = Rows::None;
  bool comma_form = false;  // LIMIT offset, limit
  std::vector<Expr> limit_by;  // LIMIT n BY a, b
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


// name = value in SETTINGS lists.
struct Setting {
  Ident name;
  Expr value;
  bool operator==(const Setting&) const = default;
};

// FOR XML | JSON mode [(arg)] [, option ...] and FOR BROWSE.
struct ForClause {
  enum class Kind : uint8_t { Xml, Json, Browse } kind = Kind::Xml;
  struct Option {
    std::vector<Ident> words;  // RAW, PATH, ROOT, BINARY BASE64, ...
    std::optional<Literal> arg;
    bool operator==(const Option&) const = default;
  };
  std::vector<Option> options;  // the first is the mode
  bool operator==(const ForClause&) const = default;
};

// --- FROM items -----------------------------------------------------------

struct TableSample {
  Ident method;
  std::vector<Expr> args;
  Box<Expr> repeatable;
  bool operator==(const TableSample&) const = default;
};

// FOR SYSTEM_TIME AS OF x, or AT(...) / BEFORE(...) as a function call.
struct TableVersion {
  bool system_time = true;  // FOR SYSTEM_TIME AS OF expr; else a function expr
  Expr expr;
  bool operator==(const TableVersion&) const = default;
};

// USE | IGNORE | FORCE INDEX | KEY [FOR JOIN | ORDER BY | GROUP BY] (names)
struct IndexHint {
  enum class Type : uint8_t { Use, Ignore, Force } type = Type::Use;
  bool key_keyword = false;
  enum class For : uint8_t { None, Join, OrderBy, GroupBy } for_clause = For::None;
  std::vector<Ident> names;
  bool operator==(const IndexHint&) const = default;
};

struct NamedTable {
  ObjectName name;
  std::vector<TableJsonPathElement> json_path;  // t[0].a (PartiQL)
  bool only = false;                            // ONLY t
  std::optional<std::vector<FunctionArg>> args; // table function in table position
  std::optional<std::vector<Setting>> args_settings;  // f(a, SETTINGS k = v)
  std::optional<TableVersion> version;
  std::optional<std::vector<Ident>> partitions; // PARTITION (p1, p2)
  bool with_ordinality = false;
  std::optional<TableAlias> alias;
  std::optional<std::vector<Expr>> hints;       // WITH (NOLOCK, ...)
  std::optional<TableSample> sample;
  std::vector<IndexHint> index_hints;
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
  std::variant<NamedTable, DerivedTable, LateralFunction, UnnestTable, JsonTable, NestedJoin, Pivot, Unpivot,
               MatchRecognize, XmlTable, OpenJsonTable>
      factor;
  bool operator==(const TableFactor&) const = default;
};

enum class JoinKind : uint8_t {
  Inner, Left, Right, Full, Cross, LeftSemi, RightSemi, LeftAnti, RightAnti,
  CrossApply, OuterApply,
  AsOf,          // ASOF JOIN
  StraightJoin,  // STRAIGHT_JOIN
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
  Box<Expr> match_condition;  // ASOF JOIN ... MATCH_CONDITION (expr)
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
  bool trailing = false;  // written after the FROM clause
  bool temporary = false;
  bool unlogged = false;
  bool table = false;
  ObjectName name;
  bool operator==(const SelectInto&) const = default;
};

struct GroupBy {
  bool all = false;  // GROUP BY ALL
  std::vector<Expr> exprs;
  // WITH ROLLUP / WITH CUBE / WITH TOTALS in the order written, then a
  // GROUPING SETS (...) written after the list without a comma (Hive).
  enum class Modifier : uint8_t { Rollup, Cube, Totals, GroupingSets };
  std::vector<Modifier> modifiers;
  Box<Expr> grouping_sets;  // the Grouping of Modifier::GroupingSets
  bool operator==(const GroupBy&) const = default;
};

struct NamedWindow {
  Ident name;
  WindowSpec spec;
  bool operator==(const NamedWindow&) const = default;
};

// LATERAL VIEW [OUTER] expr [table] [AS] column, ...
struct LateralView {
  bool outer = false;
  Expr expr;
  std::optional<Ident> table;
  bool as_keyword = false;
  std::vector<Ident> columns;
  bool operator==(const LateralView&) const = default;
};

// [START WITH cond] CONNECT BY [NOCYCLE] cond, in either order.
struct ConnectBy {
  Box<Expr> start_with;
  bool start_first = false;  // START WITH written before CONNECT BY
  bool nocycle = false;
  Box<Expr> condition;
  bool operator==(const ConnectBy&) const = default;
};

enum class ValueTableMode : uint8_t { None, AsValue, AsStruct };

struct Select {
  // Optimizer hints: the text of each /*+ ... */ comment after SELECT.
  std::vector<std::string> hints;
  // FROM t [SELECT ...]: FROM written first; with an empty projection there
  // was no SELECT list.
  bool from_first = false;
  enum class Distinct : uint8_t { None, Distinct, On } distinct = Distinct::None;
  ValueTableMode value_table_mode = ValueTableMode::None;
  // MySQL select modifiers in upper case (HIGH_PRIORITY, SQL_NO_CACHE, ...).
  std::vector<std::string> modifiers;
  std::vector<Expr> distinct_on;
  std::optional<Top> top;
  std::vector<SelectItem> projection;
  std::optional<SelectInto> into;
  std::vector<TableWithJoins> from;
  std::vector<LateralView> lateral_views;
  Box<Expr> prewhere;
  Box<Expr> selection;
  std::optional<ConnectBy> connect_by;
  std::optional<GroupBy> group_by;
  std::vector<Expr> cluster_by;
  std::vector<Expr> distribute_by;
  std::vector<OrderByExpr> sort_by;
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

// One |> step of a pipe query.
struct PipeOperator {
  enum class Kind : uint8_t { Where, Select, Extend, Set, Drop, As, Limit, Aggregate, OrderBy } kind = Kind::Where;
  Box<Expr> expr;                       // Where, Limit
  Box<Expr> offset;                     // Limit
  std::vector<SelectItem> items;        // Select, Extend, Aggregate
  std::vector<SelectItem> group_by;     // Aggregate ... GROUP BY
  std::vector<OrderByExpr> order_by;    // OrderBy
  std::vector<Ident> names;             // Drop; As (one name)
  std::vector<Setting> assignments;     // Set
  bool operator==(const PipeOperator&) const = default;
};

struct Query {
  std::optional<With> with;
  Box<SetExpr> body;
  std::optional<OrderBy> order_by;
  LimitClause limit;
  std::optional<Fetch> fetch;
  std::vector<LockClause> locks;
  std::optional<ForClause> for_clause;    // FOR XML / JSON / BROWSE
  std::vector<PipeOperator> pipes;        // |> ...
  std::optional<std::vector<Setting>> settings;  // SETTINGS k = v, ...
  std::optional<Ident> format;            // FORMAT name
  uint32_t depth = 1;  // tree height, set by the parser; not part of equality
  friend bool operator==(const Query& a, const Query& b);
};

}  // namespace orvanta::sql::parser
