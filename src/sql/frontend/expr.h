// Expr: the engine's own expression tree, and the small records that hang off
// it (operators, window specifications, ORDER BY items).
//
// Layer: sql/frontend. The front end lowers the parser's syntax tree into this
// tree; every later stage (planner, evaluator, executors, EXPLAIN) reads only
// this tree. `Expr` itself lives in namespace orvanta::sql, where the value
// layer forward-declares it; everything else of the trees lives in
// orvanta::sql::frontend.
//
// Ownership: every child is exclusively owned by its parent (a Boxed child or
// an element of an owned list); copying a tree copies it deeply. Straight out
// of the front end a tree never holds BoundColumn, InputRef or InSet: later
// passes make those.
//
// The order of the variants of Expr::Node is fixed: debug rendering and every
// exhaustive match follow it, and ExprKind mirrors it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "sql/value/data_type.h"
#include "sql/frontend/boxed.h"
#include "sql/frontend/node_cache.h"
#include "sql/value/value.h"

namespace orvanta::sql {
struct Expr;
// Found by argument-dependent lookup from Boxed<Expr>.
void boxed_delete(Expr* p) noexcept;
Expr* boxed_clone(const Expr& v);
}  // namespace orvanta::sql

namespace orvanta::sql::frontend {

struct SelectStmt;
void boxed_delete(SelectStmt* p) noexcept;
SelectStmt* boxed_clone(const SelectStmt& v);

// One byte; the names are those of the debug rendering. The six comparisons
// are Eq..GtEq; only they may stand in a Quantified node.
enum class BinaryOperator : std::uint8_t {
  Add, Sub, Mul, Div, Mod, Eq, NotEq, Lt, Gt, LtEq, GtEq, And, Or, Concat,
  JsonGet, JsonGetText, JsonPath, JsonPathText, JsonContains, JsonContainedBy,
  JsonHasKey, JsonHasAnyKey, JsonHasAllKeys, JsonDeletePath, JsonPathExists,
  JsonPathMatch, JsonPathExistsTz, JsonPathMatchTz, VectorL2, VectorInner, VectorCosine,
};
inline constexpr int kBinaryOperatorCount = 31;

// "Add", "Sub", ... as in the enumeration.
const char* binary_operator_name(BinaryOperator op) noexcept;
// The SQL spelling: "+", "<>", "AND", "@?_tz", "<#>", ...
const char* binary_operator_sql(BinaryOperator op) noexcept;
constexpr bool is_comparison(BinaryOperator op) noexcept {
  return op >= BinaryOperator::Eq && op <= BinaryOperator::GtEq;
}

// Unary plus has no node.
enum class UnaryOperator : std::uint8_t { Neg, Not };
const char* unary_operator_name(UnaryOperator op) noexcept;

// ANY and SOME are both Any.
enum class Quantifier : std::uint8_t { Any, All };

// The value families present among the members of an InSet, as a bit set. The
// bit assignment belongs to the pass that builds InSet and to the evaluator.
struct ConversionFamilies {
  std::uint8_t bits = 0;
};

// The members of an InSet. Equality is the hash tables' value equality
// (value_equals: INTEGER 1 and REAL 1.0 are one member, '1 month' and '30
// days' two, every NaN one member); the hash agrees with it (value_hash.h).
struct ValueSetHash {
  std::size_t operator()(const Value& v) const noexcept;
};
struct ValueSetEqual {
  bool operator()(const Value& a, const Value& b) const noexcept;
};
using ValueSet = std::unordered_set<Value, ValueSetHash, ValueSetEqual>;

struct OrderByItem;
struct ReferencesOnly;

// A bound of a window frame. Preceding and Following hold the offset.
struct FrameBound {
  enum class Kind : std::uint8_t { UnboundedPreceding, Preceding, CurrentRow, Following, UnboundedFollowing };
  Kind kind = Kind::CurrentRow;
  Boxed<Expr> offset;  // Preceding, Following only
};

enum class WindowFrameUnits : std::uint8_t { Rows, Range, Groups };  // lowering never makes Groups

struct WindowFrame {
  WindowFrameUnits units = WindowFrameUnits::Rows;
  FrameBound start;
  FrameBound end;  // CurrentRow when SQL gives only a start
};

struct WindowSpec {
  std::vector<Expr> partition_by;
  std::vector<OrderByItem> order_by;
  std::optional<WindowFrame> frame;  // absent when OVER names no frame
};

}  // namespace orvanta::sql::frontend

namespace orvanta::sql {

// Mirrors the order of Expr::Node.
enum class ExprKind : std::uint8_t {
  Literal, BoundColumn, InputRef, Column, QualifiedColumn, BinaryOp, UnaryOp, IsNull,
  IsNotNull, Function, CountStar, InSubquery, InList, Exists, ScalarSubquery, InSet,
  Between, IsDistinctFrom, Like, Case, Coalesce, Cast, Parameter, WindowFunction,
  Collate, TypedNullRecord, ArrayLiteral, Quantified,
};
inline constexpr int kExprKindCount = 28;

struct Expr {
  template <class T>
  using Boxed = frontend::Boxed<T>;
  using SelectStmt = frontend::SelectStmt;

  // A constant. A string literal that takes the type of the CASE results
  // or set-operation operands beside it holds the converted value, and the
  // text as written here (none otherwise), so that a binding over a later
  // catalog resolves it afresh.
  struct Literal {
    Literal() = default;
    explicit Literal(Value v) : value(std::move(v)) {}
    Value value;
    std::optional<Value> written;
  };
  // A column reference already replaced by the column's current value (later passes only).
  struct BoundColumn { Value value; Collation collation = Collation::Binary; };
  // Position `index` in the row the enclosing operator receives (later passes only).
  struct InputRef { std::size_t index = 0; std::optional<Collation> collation; };
  // An unqualified column; the name is ASCII-lower-cased.
  struct Column { std::string name; };
  // t.c, or s.t.c with `table` holding "s.t"; both lower-cased.
  struct QualifiedColumn { std::string table; std::string column; };
  struct BinaryOp { Boxed<Expr> left; frontend::BinaryOperator op = frontend::BinaryOperator::Add; Boxed<Expr> right; };
  struct UnaryOp { frontend::UnaryOperator op = frontend::UnaryOperator::Neg; Boxed<Expr> expr; };
  struct IsNull { Boxed<Expr> expr; };
  struct IsNotNull { Boxed<Expr> expr; };
  // A call without OVER; `name` is ASCII upper case, dotted parts joined with ".".
  struct Function {
    std::string name;
    std::vector<Expr> args;
    bool distinct = false;
    Boxed<Expr> filter;  // FILTER (WHERE ...), or empty
  };
  // COUNT(*) without FILTER and without OVER.
  struct CountStar {};
  struct InSubquery { Boxed<Expr> expr; Boxed<SelectStmt> subquery; bool negated = false; };
  // `index`: the evaluator's lookup over a list of constants, built on first use.
  struct InList {
    Boxed<Expr> expr;
    std::vector<Expr> list;
    bool negated = false;
    frontend::NodeCacheSlot index = {};
  };
  struct Exists { Boxed<SelectStmt> subquery; bool negated = false; };
  struct ScalarSubquery { Boxed<SelectStmt> subquery; };
  // x [NOT] IN a precomputed set of constants (later passes only).
  struct InSet {
    Boxed<Expr> expr;
    frontend::ValueSet values;
    frontend::ConversionFamilies families;
    bool has_null = false;  // the set's source held a NULL
    bool negated = false;
    Collation collation = Collation::Binary;  // of the membership comparison
  };
  struct Between { Boxed<Expr> expr; Boxed<Expr> low; Boxed<Expr> high; bool negated = false; };
  // a IS DISTINCT FROM b; `negated`: IS NOT DISTINCT FROM.
  struct IsDistinctFrom { Boxed<Expr> left; Boxed<Expr> right; bool negated = false; };
  // LIKE and ILIKE alike.
  struct Like { Boxed<Expr> expr; Boxed<Expr> pattern; Boxed<Expr> escape; bool negated = false; };
  struct Case {
    Boxed<Expr> operand;  // simple CASE; empty for searched CASE
    std::vector<std::pair<Expr, Expr>> conditions;  // (condition, result) in WHEN order
    Boxed<Expr> else_result;
  };
  // At least one argument.
  struct Coalesce { std::vector<Expr> args; };
  struct Cast { Boxed<Expr> expr; DataType data_type; };
  // $n, n >= 1.
  struct Parameter { std::size_t index = 1; };
  // A call with an inline OVER (...); `name` in upper case.
  struct WindowFunction { std::string name; std::vector<Expr> args; frontend::WindowSpec spec; };
  struct Collate { Boxed<Expr> expr; Collation collation = Collation::Binary; };
  // CAST(NULL AS name) for a name that is no built-in type; case kept.
  struct TypedNullRecord { std::string type_name; };
  struct ArrayLiteral { std::vector<Expr> elements; };
  // x op ANY|ALL (subquery or array); `op` is one of the six comparisons.
  struct Quantified {
    struct Subquery { Boxed<SelectStmt> query; };
    struct Array { Boxed<Expr> expr; };
    Boxed<Expr> left;
    frontend::BinaryOperator op = frontend::BinaryOperator::Eq;
    frontend::Quantifier quantifier = frontend::Quantifier::Any;
    std::variant<Subquery, Array> right;
  };

  using Node = std::variant<Literal, BoundColumn, InputRef, Column, QualifiedColumn, BinaryOp, UnaryOp,
                            IsNull, IsNotNull, Function, CountStar, InSubquery, InList, Exists,
                            ScalarSubquery, InSet, Between, IsDistinctFrom, Like, Case, Coalesce, Cast,
                            Parameter, WindowFunction, Collate, TypedNullRecord, ArrayLiteral, Quantified>;

  Node node;

  Expr() = default;  // Literal NULL
  // Copying and destroying visit all variants; defined once in tree.cpp so
  // that each unit using trees does not instantiate them again.
  Expr(const Expr& other);
  Expr(Expr&& other) noexcept;
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Expr> && std::is_constructible_v<Node, T &&>)
  Expr(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

  ExprKind kind() const noexcept { return static_cast<ExprKind>(node.index()); }
  template <class T>
  const T* as() const noexcept { return std::get_if<T>(&node); }
  template <class T>
  T* as() noexcept { return std::get_if<T>(&node); }
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(node); }

  // A deep copy (the same as the copy constructor, spelled out where intended).
  Expr clone() const { return *this; }

  // Short SQL-like text naming an output column; not meant to parse again.
  // Forms without a rule render as "?". Defined in expr_sql_name.cpp.
  std::string to_sql() const;

  // Questions answered without evaluating; the free functions of the same
  // names in expr_walk.h and expr_placement.h say what each looks at.
  void contains_subquery(bool& found) const;
  bool contains_aggregate(bool windows_count) const;
  void contains_volatile_function(std::optional<std::string>& found) const;
  void has_qualified_column(bool& found) const;
  void references_only(frontend::ReferencesOnly& context) const;
  std::optional<DataType> infer_type() const;
};

static_assert(std::variant_size_v<Expr::Node> == kExprKindCount);

}  // namespace orvanta::sql

namespace orvanta::sql::frontend {

using sql::Expr;
using sql::ExprKind;

// One ORDER BY item of a window or a query.
struct OrderByItem {
  Expr expr;
  bool descending = false;                    // DESC; ASC and no direction give false
  std::optional<bool> nulls_first;            // absent without NULLS FIRST / LAST
  std::optional<std::size_t> output_ordinal;  // 0-based output column of ORDER BY n
  std::optional<std::string> output_name;     // SELECT alias the item was resolved through
};

// Small builders, used by lowering, later passes and tests.
inline Expr make_literal(Value v) { return Expr::Literal{std::move(v)}; }
inline Expr make_column(std::string name) { return Expr::Column{std::move(name)}; }
Expr make_binary(Expr left, BinaryOperator op, Expr right);
Expr make_unary(UnaryOperator op, Expr operand);

}  // namespace orvanta::sql::frontend
