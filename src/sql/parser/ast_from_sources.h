// FROM sources beyond tables, subqueries and JSON_TABLE: PIVOT, UNPIVOT,
// MATCH_RECOGNIZE, XMLTABLE, OPENJSON, and the path written after a table
// name. The parser reads them so that the lowering can refuse each as a
// FROM source it does not run; only XMLTABLE belongs to the engine dialect
// (it is PostgreSQL syntax), the others to the generic dialect.
//
// PIVOT, UNPIVOT and MATCH_RECOGNIZE wrap the FROM item they follow; the
// parser takes one recursion level per wrapper, so a chain of them is as
// deep as any other nesting.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "sql/parser/ast_box.h"
#include "sql/parser/ast_common.h"
#include "sql/parser/ast_expr.h"

namespace orvanta::sql::parser {

struct Query;
struct TableFactor;

// One step of the path after a table name: [expr] or .key, as in
// FROM orders[0].items.
struct TableJsonPathElement {
  bool bracket = false;
  Expr index;  // bracket
  Ident key;   // .key
  bool operator==(const TableJsonPathElement&) const = default;
};

struct ExprWithAlias {
  Expr expr;
  std::optional<Ident> alias;
  bool operator==(const ExprWithAlias&) const = default;
};

// table PIVOT (agg(x) [AS a], ... FOR column IN (values | ANY [ORDER BY ...]
// | subquery) [DEFAULT ON NULL (expr)]) [AS alias]
struct Pivot {
  Box<TableFactor> table;
  std::vector<ExprWithAlias> aggregates;
  std::vector<Ident> value_column;  // dotted name after FOR
  enum class Source : uint8_t { List, Any, Subquery } source = Source::List;
  std::vector<ExprWithAlias> values;   // List
  std::vector<OrderByExpr> any_order;  // Any: ANY ORDER BY ...
  Box<Query> subquery;                 // Subquery
  Box<Expr> default_on_null;
  std::optional<TableAlias> alias;
  bool operator==(const Pivot&) const = default;
};

// table UNPIVOT [INCLUDE | EXCLUDE NULLS] (value FOR name IN (column [AS a],
// ...)) [AS alias]. `value` is a column or a parenthesised column list.
struct Unpivot {
  Box<TableFactor> table;
  std::optional<bool> include_nulls;  // INCLUDE NULLS true, EXCLUDE NULLS false
  Expr value;
  Ident name;
  std::vector<ExprWithAlias> columns;
  std::optional<TableAlias> alias;
  bool operator==(const Unpivot&) const = default;
};

// --- MATCH_RECOGNIZE ---------------------------------------------------------

struct PatternSymbol {
  enum class Kind : uint8_t { Named, Start, End } kind = Kind::Named;  // name, ^, $
  Ident name;
  bool operator==(const PatternSymbol&) const = default;
};

// *, +, ?, {n}, {n,}, {,m}, {n,m}; a trailing ? makes it reluctant.
struct PatternQuantifier {
  enum class Kind : uint8_t { ZeroOrMore, OneOrMore, AtMostOne, Exactly, AtLeast, AtMost, Range } kind =
      Kind::ZeroOrMore;
  uint32_t low = 0;   // Exactly, AtLeast, Range
  uint32_t high = 0;  // AtMost, Range
  bool reluctant = false;
  bool operator==(const PatternQuantifier&) const = default;
};

// A row pattern. Alternation and concatenation are flat lists; only groups
// nest, and a primary takes at most one quantifier, so the height of a
// pattern is bounded by the parser's recursion limit.
struct RowPattern {
  enum class Kind : uint8_t {
    Symbol,       // symbols[0]
    Exclude,      // {- symbols[0] -}
    Permute,      // PERMUTE(symbols...)
    Concat,       // items, separated by white space
    Alternation,  // items, separated by |
    Group,        // ( items[0] )
    Repetition,   // items[0] quantifier
  } kind = Kind::Symbol;
  std::vector<PatternSymbol> symbols;
  std::vector<RowPattern> items;
  PatternQuantifier quantifier;
  bool operator==(const RowPattern&) const = default;
};

struct Measure {
  Expr expr;
  Ident alias;
  bool operator==(const Measure&) const = default;
};

struct SubsetDefinition {
  Ident name;
  std::vector<Ident> symbols;
  bool operator==(const SubsetDefinition&) const = default;
};

struct SymbolDefinition {
  Ident symbol;
  Expr definition;
  bool operator==(const SymbolDefinition&) const = default;
};

// table MATCH_RECOGNIZE ([PARTITION BY ...] [ORDER BY ...] [MEASURES ...]
// [rows per match] [AFTER MATCH SKIP ...] PATTERN (...) [SUBSET ...]
// DEFINE ...) [AS alias]
struct MatchRecognize {
  Box<TableFactor> table;
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::vector<Measure> measures;
  enum class RowsPerMatch : uint8_t {
    Unspecified, OneRow, AllRows, AllRowsShowEmpty, AllRowsOmitEmpty, AllRowsWithUnmatched,
  } rows_per_match = RowsPerMatch::Unspecified;
  enum class Skip : uint8_t { Unspecified, PastLastRow, ToNextRow, ToFirst, ToLast, To } skip = Skip::Unspecified;
  Ident skip_symbol;  // ToFirst, ToLast, To
  RowPattern pattern;
  std::vector<SubsetDefinition> subsets;
  std::vector<SymbolDefinition> definitions;
  std::optional<TableAlias> alias;
  bool operator==(const MatchRecognize&) const = default;
};

// --- XMLTABLE and OPENJSON -----------------------------------------------------

struct XmlNamespace {
  Expr uri;
  std::optional<Ident> name;  // absent: DEFAULT uri
  bool operator==(const XmlNamespace&) const = default;
};

enum class XmlPassingMechanism : uint8_t { Unspecified, ByRef, ByValue };

struct XmlPassingArgument {
  Expr expr;
  std::optional<Ident> alias;
  bool operator==(const XmlPassingArgument&) const = default;
};

// name FOR ORDINALITY, or name type [PATH e] [DEFAULT e] [NOT NULL | NULL].
struct XmlTableColumn {
  Ident name;
  bool for_ordinality = false;
  DataType type;
  Box<Expr> path;
  Box<Expr> default_value;
  std::optional<bool> nullable;  // NULL true, NOT NULL false
  bool operator==(const XmlTableColumn&) const = default;
};

// XMLTABLE([XMLNAMESPACES(uri AS name, ...),] row PASSING [BY REF | VALUE]
// document [AS name], ... [BY REF | VALUE] COLUMNS ...) [AS alias]
struct XmlTable {
  std::vector<XmlNamespace> namespaces;
  Expr row_expression;
  XmlPassingMechanism passing_before = XmlPassingMechanism::Unspecified;
  std::vector<XmlPassingArgument> passing;
  XmlPassingMechanism passing_after = XmlPassingMechanism::Unspecified;
  std::vector<XmlTableColumn> columns;
  std::optional<TableAlias> alias;
  bool operator==(const XmlTable&) const = default;
};

struct OpenJsonColumn {
  Ident name;
  DataType type;
  std::optional<Literal> path;
  bool as_json = false;  // AS JSON
  bool operator==(const OpenJsonColumn&) const = default;
};

// OPENJSON(json [, path]) [WITH (name type ['path'] [AS JSON], ...)] [AS alias]
struct OpenJsonTable {
  Expr json_expr;
  std::optional<Literal> path;
  std::vector<OpenJsonColumn> columns;  // empty: no WITH clause
  std::optional<TableAlias> alias;
  bool operator==(const OpenJsonTable&) const = default;
};

}  // namespace orvanta::sql::parser
