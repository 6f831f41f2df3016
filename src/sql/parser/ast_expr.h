// Expression nodes of the SQL syntax tree.
//
// Parentheses are kept (Nested), so rendering a parsed tree back to SQL and
// parsing it again yields an equal tree without re-deriving precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/parser/ast_box.h"
#include "sql/parser/ast_common.h"

namespace orvanta::sql::parser {

struct Query;
struct Expr;

enum class BinOp : uint8_t {
  Plus, Minus, Multiply, Divide, Modulo, StringConcat, Gt, Lt, GtEq, LtEq,
  Spaceship,  // <=>
  Eq, NotEq, And, Or, Xor, BitwiseOr, BitwiseAnd,
  Caret,        // ^ (exponent or bitwise xor, by dialect)
  IntegerDivide,  // //
  Div,          // DIV
  Hash,         // # (bitwise xor)
  ShiftLeft, ShiftRight,
  Overlap,      // &&
  StartsWith,   // ^@
  RegexMatch, RegexIMatch, RegexNotMatch, RegexNotIMatch,  // ~ ~* !~ !~*
  LikeMatch, ILikeMatch, NotLikeMatch, NotILikeMatch,     // ~~ ~~* !~~ !~~*
  Arrow, LongArrow, HashArrow, HashLongArrow,              // -> ->> #> #>>
  AtArrow, ArrowAt, HashMinus, AtQuestion, AtAt,           // @> <@ #- @? @@
  Question, QuestionAnd, QuestionPipe,                     // ? ?& ?|
  Geometric,    // text: one of the geometric operator spellings
  Overlaps,     // OVERLAPS
  Match,        // MATCH
  Assignment,   // :=
  PgOperator,   // OPERATOR(schema.op): parts
  Custom,       // text: a custom operator such as "<#>", "@?_tz", "@@_tz"
};

struct BinaryOperator {
  BinOp kind = BinOp::Plus;
  std::string text;                // Geometric, Custom
  std::vector<std::string> parts;  // PgOperator
  // Rendering only: the custom operator "<#>" was written as "<" then "#>",
  // which binds at the comparison level, not the custom-operator level. Not
  // part of equality.
  bool spaced = false;
  friend bool operator==(const BinaryOperator& a, const BinaryOperator& b) {
    return a.kind == b.kind && a.text == b.text && a.parts == b.parts;
  }
};

enum class UnaryOp : uint8_t {
  Plus, Minus, Not,
  BitwiseNot,       // ~
  SquareRoot,       // |/
  CubeRoot,         // ||/
  PrefixFactorial,  // !!
  PostfixFactorial, // x !
  Bang,             // ! (prefix)
  Abs,              // @
  Hash,             // #
  AtDashAt,         // @-@
  AtAt,             // @@
  QuestionDash,     // ?-
  QuestionPipe,     // ?|
  Prior,            // PRIOR x, inside CONNECT BY
};

struct OrderByExpr;

struct WindowFrameBound {
  enum class Kind : uint8_t { CurrentRow, Preceding, Following } kind = Kind::CurrentRow;
  Box<Expr> offset;  // empty: UNBOUNDED
  bool operator==(const WindowFrameBound&) const = default;
};

struct WindowFrame {
  enum class Units : uint8_t { Rows, Range, Groups } units = Units::Rows;
  WindowFrameBound start;
  std::optional<WindowFrameBound> end;  // present only for BETWEEN ... AND ...
  // EXCLUDE CURRENT ROW | GROUP | TIES | NO OTHERS
  enum class Exclude : uint8_t { CurrentRow, Group, Ties, NoOthers };
  std::optional<Exclude> exclude;
  bool operator==(const WindowFrame&) const = default;
};

struct WindowSpec {
  std::optional<Ident> window_name;  // OVER (w ...)
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::optional<WindowFrame> frame;
  bool operator==(const WindowSpec&) const = default;
};

enum class NullTreatment : uint8_t { IgnoreNulls, RespectNulls };

struct WildcardArg {
  bool operator==(const WildcardArg&) const = default;
};
struct QualifiedWildcardArg {
  ObjectName qualifier;
  bool operator==(const QualifiedWildcardArg&) const = default;
};

struct FunctionArg {
  std::optional<Ident> name;  // named argument
  bool assign_operator = false;  // name := value rather than name => value
  std::variant<Box<Expr>, WildcardArg, QualifiedWildcardArg> value;
  bool operator==(const FunctionArg&) const = default;
};

// Clauses written inside the argument parentheses after the arguments.
struct FunctionArgClause {
  enum class Kind : uint8_t {
    NullTreatment, OrderBy, Limit, Separator, JsonNullOnNull, JsonAbsentOnNull,
    OnOverflow,     // ON OVERFLOW ERROR | TRUNCATE ['filler'] WITH|WITHOUT COUNT
    Having,         // HAVING MAX|MIN expr
    JsonReturning,  // RETURNING type
  };
  Kind kind = Kind::OrderBy;
  NullTreatment null_treatment = NullTreatment::IgnoreNulls;
  std::vector<OrderByExpr> order_by;
  Box<Expr> limit;  // Limit; Having: the expression
  Literal separator;  // Separator; OnOverflow: the filler (Null kind when absent)
  bool overflow_truncate = false;  // OnOverflow: TRUNCATE rather than ERROR
  bool overflow_with_count = false;  // OnOverflow TRUNCATE: WITH COUNT rather than WITHOUT COUNT
  bool having_max = false;  // Having: MAX rather than MIN
  std::optional<DataType> returning;  // JsonReturning
  bool operator==(const FunctionArgClause&) const = default;
};

struct FunctionArguments {
  enum class Kind : uint8_t { None, Subquery, List } kind = Kind::List;
  Box<Query> subquery;
  enum class Duplicates : uint8_t { Unspecified, Distinct, All } duplicates = Duplicates::Unspecified;
  std::vector<FunctionArg> args;
  std::vector<FunctionArgClause> clauses;
  bool operator==(const FunctionArguments&) const = default;
};

struct Function {
  ObjectName name;
  // A parametric call f(params)(args): the first parenthesised list.
  std::optional<FunctionArguments> parameters;
  FunctionArguments args;
  std::vector<OrderByExpr> within_group;
  Box<Expr> filter;
  std::optional<NullTreatment> null_treatment;  // written after the call
  std::optional<Ident> over_name;               // OVER w
  std::optional<WindowSpec> over;               // OVER (...)
  bool operator==(const Function&) const = default;
};

// --- expression nodes ----------------------------------------------------

struct Identifier { Ident ident; bool operator==(const Identifier&) const = default; };
struct CompoundIdentifier { std::vector<Ident> parts; bool operator==(const CompoundIdentifier&) const = default; };
struct LiteralExpr { Literal value; bool operator==(const LiteralExpr&) const = default; };
struct TypedString { DataType type; Literal value; bool operator==(const TypedString&) const = default; };
struct IntervalExpr {
  Box<Expr> value;
  std::optional<DateTimeField> leading_field;
  std::optional<uint64_t> leading_precision;
  std::optional<DateTimeField> last_field;
  std::optional<uint64_t> fractional_seconds_precision;
  bool operator==(const IntervalExpr&) const = default;
};
struct BinaryExpr { Box<Expr> left; BinaryOperator op; Box<Expr> right; bool operator==(const BinaryExpr&) const = default; };
struct UnaryExpr { UnaryOp op = UnaryOp::Minus; Box<Expr> operand; bool operator==(const UnaryExpr&) const = default; };
struct Nested { Box<Expr> inner; bool operator==(const Nested&) const = default; };

enum class IsKind : uint8_t { Null, NotNull, True, NotTrue, False, NotFalse, Unknown, NotUnknown };
struct IsTest { Box<Expr> operand; IsKind kind = IsKind::Null; bool operator==(const IsTest&) const = default; };
struct IsDistinctFrom { Box<Expr> left; Box<Expr> right; bool negated = false; bool operator==(const IsDistinctFrom&) const = default; };
struct IsNormalized {
  Box<Expr> operand;
  std::optional<std::string> form;  // NFC, NFD, NFKC, NFKD (upper case)
  bool negated = false;
  bool operator==(const IsNormalized&) const = default;
};
struct InList { Box<Expr> operand; std::vector<Expr> list; bool negated = false; bool operator==(const InList&) const = default; };
struct InSubquery { Box<Expr> operand; Box<Query> subquery; bool negated = false; bool operator==(const InSubquery&) const = default; };
struct InUnnest { Box<Expr> operand; Box<Expr> array; bool negated = false; bool operator==(const InUnnest&) const = default; };
struct Between { Box<Expr> operand; bool negated = false; Box<Expr> low; Box<Expr> high; bool operator==(const Between&) const = default; };
enum class LikeKind : uint8_t { Like, ILike, SimilarTo };
struct Like {
  LikeKind kind = LikeKind::Like;
  bool negated = false;
  Box<Expr> operand;
  Box<Expr> pattern;
  std::optional<Literal> escape;
  bool operator==(const Like&) const = default;
};
struct RLike { bool negated = false; bool regexp = false; Box<Expr> operand; Box<Expr> pattern; bool operator==(const RLike&) const = default; };
enum class Quantifier : uint8_t { Any, Some, All };
// left op ANY|SOME|ALL (right): right is a Subquery expression or an array expression.
struct Quantified { Box<Expr> left; BinaryOperator op; Quantifier quantifier = Quantifier::Any; Box<Expr> right; bool operator==(const Quantified&) const = default; };
enum class CastKind : uint8_t { Cast, TryCast, DoubleColon };
struct Cast {
  CastKind kind = CastKind::Cast;
  Box<Expr> operand;
  DataType type;
  // CAST(x AS t FORMAT 'fmt' [AT TIME ZONE 'zone']), generic dialect.
  std::optional<Literal> format;
  std::optional<Literal> format_zone;
  bool operator==(const Cast&) const = default;
};
struct AtTimeZone { Box<Expr> timestamp; Box<Expr> zone; bool operator==(const AtTimeZone&) const = default; };
struct Extract { DateTimeField field; Box<Expr> operand; bool operator==(const Extract&) const = default; };
struct CeilFloor {
  bool floor = false;
  Box<Expr> operand;
  std::optional<DateTimeField> to_field;  // CEIL(x TO DAY)
  Box<Expr> scale;                        // CEIL(x, 2)
  bool operator==(const CeilFloor&) const = default;
};
struct Position { Box<Expr> needle; Box<Expr> haystack; bool operator==(const Position&) const = default; };
struct Substring {
  Box<Expr> operand;
  Box<Expr> from;
  Box<Expr> for_count;
  bool comma_form = false;  // SUBSTRING(x, a, b)
  bool operator==(const Substring&) const = default;
};
enum class TrimWhere : uint8_t { Both, Leading, Trailing };
struct Trim {
  Box<Expr> operand;
  std::optional<TrimWhere> where;
  Box<Expr> what;                 // TRIM([where] what FROM operand)
  std::vector<Expr> characters;   // TRIM(operand, c, ...)
  bool operator==(const Trim&) const = default;
};
struct Overlay { Box<Expr> operand; Box<Expr> what; Box<Expr> from; Box<Expr> for_count; bool operator==(const Overlay&) const = default; };
struct Collate { Box<Expr> operand; ObjectName collation; bool operator==(const Collate&) const = default; };
struct FunctionCall { Function function; bool operator==(const FunctionCall&) const = default; };
struct WhenClause;
struct Case {
  Box<Expr> operand;
  std::vector<WhenClause> whens;
  Box<Expr> else_result;
  bool operator==(const Case&) const = default;
};
struct Exists { Box<Query> subquery; bool negated = false; bool operator==(const Exists&) const = default; };
struct Subquery { Box<Query> query; bool operator==(const Subquery&) const = default; };
struct ArrayExpr { std::vector<Expr> elements; bool operator==(const ArrayExpr&) const = default; };
struct Tuple { std::vector<Expr> elements; bool operator==(const Tuple&) const = default; };
struct SubscriptExpr {
  Box<Expr> operand;
  bool slice = false;
  Box<Expr> index;  // index, or lower bound of a slice (may be empty)
  Box<Expr> upper;  // upper bound of a slice (may be empty)
  bool operator==(const SubscriptExpr&) const = default;
};
struct FieldAccess { Box<Expr> operand; Ident field; bool operator==(const FieldAccess&) const = default; };
struct WildcardExpr { bool operator==(const WildcardExpr&) const = default; };
struct QualifiedWildcardExpr { ObjectName qualifier; bool operator==(const QualifiedWildcardExpr&) const = default; };
enum class GroupingKind : uint8_t { GroupingSets, Cube, Rollup };
struct Grouping {
  GroupingKind kind = GroupingKind::Rollup;
  std::vector<std::vector<Expr>> sets;  // each set written as (a, b) or as a single expression
  bool operator==(const Grouping&) const = default;
};
struct MemberOf { Box<Expr> value; Box<Expr> array; bool operator==(const MemberOf&) const = default; };

// Foreign forms the generic dialect reads so that the lowering can refuse
// them by name.

// CONVERT(x, type [, style...]) or CONVERT(x USING charset).
struct Convert {
  Box<Expr> operand;
  std::optional<DataType> type;
  std::optional<ObjectName> charset;
  std::vector<Expr> styles;
  bool operator==(const Convert&) const = default;
};
// expr AS name inside STRUCT(...).
struct Named { Box<Expr> expr; Ident name; bool operator==(const Named&) const = default; };
struct Struct { std::vector<Expr> fields; bool operator==(const Struct&) const = default; };
// {'key': value, ...}. A key is a word or a string (quote '\'').
struct DictionaryEntry;
struct Dictionary { std::vector<DictionaryEntry> entries; bool operator==(const Dictionary&) const = default; };
// MAP {key: value, ...}
struct MapEntry;
struct MapExpr { std::vector<MapEntry> entries; bool operator==(const MapExpr&) const = default; };
// MATCH (columns) AGAINST (value [modifier])
enum class SearchModifier : uint8_t {
  None, NaturalLanguage, NaturalLanguageWithQueryExpansion, Boolean, WithQueryExpansion,
};
struct MatchAgainst {
  std::vector<ObjectName> columns;
  Literal value;
  SearchModifier modifier = SearchModifier::None;
  bool operator==(const MatchAgainst&) const = default;
};
// x -> body, (x, y) -> body
struct Lambda {
  std::vector<Ident> params;
  bool parenthesized = false;
  Box<Expr> body;
  bool operator==(const Lambda&) const = default;
};
// _charset'text'
struct Introduced { std::string charset; Literal value; bool operator==(const Introduced&) const = default; };
// column (+), the outer-join marker
struct OuterJoinMarker { Box<Expr> operand; bool operator==(const OuterJoinMarker&) const = default; };

using ExprNode = std::variant<
    Identifier, CompoundIdentifier, LiteralExpr, TypedString, IntervalExpr, BinaryExpr,
    UnaryExpr, Nested, IsTest, IsDistinctFrom, IsNormalized, InList, InSubquery, InUnnest,
    Between, Like, RLike, Quantified, Cast, AtTimeZone, Extract, CeilFloor, Position,
    Substring, Trim, Overlay, Collate, FunctionCall, Case, Exists, Subquery, ArrayExpr,
    Tuple, SubscriptExpr, FieldAccess, WildcardExpr, QualifiedWildcardExpr, Grouping,
    MemberOf, Convert, Named, Struct, Dictionary, MapExpr, MatchAgainst, Lambda, Introduced,
    OuterJoinMarker>;

struct Expr {
  ExprNode node;
  // Height of the tree below and including this node; set by the parser. Not
  // part of equality.
  uint32_t depth = 1;

  Expr() = default;
  Expr(ExprNode n, uint32_t d = 1);  // NOLINT: implicit by design
  // Out of line (ast_box.cpp): moving, copying or destroying the node variant
  // is costly to compile, so it is done once, not in every unit.
  Expr(const Expr&);
  Expr(Expr&&) noexcept;
  Expr& operator=(const Expr&);
  Expr& operator=(Expr&&) noexcept;
  ~Expr();

  template <class T>
  const T* as() const noexcept { return std::get_if<T>(&node); }
  template <class T>
  T* as() noexcept { return std::get_if<T>(&node); }
  friend bool operator==(const Expr& a, const Expr& b);
};

struct WhenClause {
  Expr condition;
  Expr result;
  bool operator==(const WhenClause&) const = default;
};

struct DictionaryEntry {
  Ident key;
  Expr value;
  bool operator==(const DictionaryEntry&) const = default;
};

struct MapEntry {
  Expr key;
  Expr value;
  bool operator==(const MapEntry&) const = default;
};

// ORDER BY item WITH FILL [FROM x] [TO y] [STEP z]
struct WithFill {
  Box<Expr> from;
  Box<Expr> to;
  Box<Expr> step;
  bool operator==(const WithFill&) const = default;
};

struct OrderByExpr {
  Expr expr;
  std::optional<bool> asc;          // ASC true, DESC false, unspecified
  std::optional<bool> nulls_first;  // NULLS FIRST true, NULLS LAST false
  std::optional<WithFill> with_fill;
  bool operator==(const OrderByExpr&) const = default;
};

}  // namespace orvanta::sql::parser
