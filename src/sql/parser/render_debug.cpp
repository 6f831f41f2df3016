// Debug renderings quoted by error messages: a node's kind followed by its SQL
// text, so that a message names both the construct and what was written.
#include <type_traits>

#include "sql/parser/render_sql.h"

namespace orvanta::sql::parser {

namespace {

// Maps a node type to its label at compile time. Labels are not always the type's own name:
// LiteralExpr gives "Value" and FunctionCall gives "Function", so renaming a type need not change
// a message. The tests are exact type matches, so their order does not matter. A node type with no
// entry still compiles and falls through to "Expr".
template <class T>
constexpr const char* node_name() {
  if constexpr (std::is_same_v<T, Identifier>) return "Identifier";
  else if constexpr (std::is_same_v<T, CompoundIdentifier>) return "CompoundIdentifier";
  else if constexpr (std::is_same_v<T, LiteralExpr>) return "Value";
  else if constexpr (std::is_same_v<T, TypedString>) return "TypedString";
  else if constexpr (std::is_same_v<T, IntervalExpr>) return "Interval";
  else if constexpr (std::is_same_v<T, BinaryExpr>) return "BinaryOp";
  else if constexpr (std::is_same_v<T, UnaryExpr>) return "UnaryOp";
  else if constexpr (std::is_same_v<T, Nested>) return "Nested";
  else if constexpr (std::is_same_v<T, IsTest>) return "IsTest";
  else if constexpr (std::is_same_v<T, IsDistinctFrom>) return "IsDistinctFrom";
  else if constexpr (std::is_same_v<T, IsNormalized>) return "IsNormalized";
  else if constexpr (std::is_same_v<T, InList>) return "InList";
  else if constexpr (std::is_same_v<T, InSubquery>) return "InSubquery";
  else if constexpr (std::is_same_v<T, InUnnest>) return "InUnnest";
  else if constexpr (std::is_same_v<T, Between>) return "Between";
  else if constexpr (std::is_same_v<T, Like>) return "Like";
  else if constexpr (std::is_same_v<T, RLike>) return "RLike";
  else if constexpr (std::is_same_v<T, Quantified>) return "Quantified";
  else if constexpr (std::is_same_v<T, Cast>) return "Cast";
  else if constexpr (std::is_same_v<T, AtTimeZone>) return "AtTimeZone";
  else if constexpr (std::is_same_v<T, Extract>) return "Extract";
  else if constexpr (std::is_same_v<T, CeilFloor>) return "CeilFloor";
  else if constexpr (std::is_same_v<T, Position>) return "Position";
  else if constexpr (std::is_same_v<T, Substring>) return "Substring";
  else if constexpr (std::is_same_v<T, Trim>) return "Trim";
  else if constexpr (std::is_same_v<T, Overlay>) return "Overlay";
  else if constexpr (std::is_same_v<T, Collate>) return "Collate";
  else if constexpr (std::is_same_v<T, FunctionCall>) return "Function";
  else if constexpr (std::is_same_v<T, Case>) return "Case";
  else if constexpr (std::is_same_v<T, Exists>) return "Exists";
  else if constexpr (std::is_same_v<T, Subquery>) return "Subquery";
  else if constexpr (std::is_same_v<T, ArrayExpr>) return "Array";
  else if constexpr (std::is_same_v<T, Tuple>) return "Tuple";
  else if constexpr (std::is_same_v<T, SubscriptExpr>) return "Subscript";
  else if constexpr (std::is_same_v<T, FieldAccess>) return "FieldAccess";
  else if constexpr (std::is_same_v<T, WildcardExpr>) return "Wildcard";
  else if constexpr (std::is_same_v<T, QualifiedWildcardExpr>) return "QualifiedWildcard";
  else if constexpr (std::is_same_v<T, Grouping>) return "Grouping";
  else if constexpr (std::is_same_v<T, MemberOf>) return "MemberOf";
  else if constexpr (std::is_same_v<T, Convert>) return "Convert";
  else if constexpr (std::is_same_v<T, Named>) return "Named";
  else if constexpr (std::is_same_v<T, Struct>) return "Struct";
  else if constexpr (std::is_same_v<T, Dictionary>) return "Dictionary";
  else if constexpr (std::is_same_v<T, MapExpr>) return "Map";
  else if constexpr (std::is_same_v<T, MatchAgainst>) return "MatchAgainst";
  else if constexpr (std::is_same_v<T, Lambda>) return "Lambda";
  else if constexpr (std::is_same_v<T, Introduced>) return "IntroducedString";
  else if constexpr (std::is_same_v<T, OuterJoinMarker>) return "OuterJoin";
  else return "Expr";
}

// The label tells apart literals by how they were written, so a dollar-quoted and a single-quoted
// string with the same content read differently. The switch has no default, which lets a compiler
// warn when a new kind is added; the return after it serves values outside the enum.
const char* literal_name(LiteralKind k) {
  switch (k) {
    case LiteralKind::Number: return "Number";
    case LiteralKind::SingleQuoted: return "SingleQuotedString";
    case LiteralKind::DollarQuoted: return "DollarQuotedString";
    case LiteralKind::Escaped: return "EscapedStringLiteral";
    case LiteralKind::Unicode: return "UnicodeStringLiteral";
    case LiteralKind::Hex: return "HexStringLiteral";
    case LiteralKind::Bit: return "BitStringLiteral";
    case LiteralKind::National: return "NationalStringLiteral";
    case LiteralKind::Boolean: return "Boolean";
    case LiteralKind::Null: return "Null";
    case LiteralKind::Placeholder: return "Placeholder";
  }
  return "Value";
}

// Gives the symbolic name of an operator, not its SQL spelling, which comes from
// binary_operator_sql. For the kinds whose spelling varies per operator, Geometric, PgOperator and
// Custom, the name alone is not enough and debug_string adds the text.
const char* binop_name(BinOp op) {
  switch (op) {
    case BinOp::Plus: return "Plus";
    case BinOp::Minus: return "Minus";
    case BinOp::Multiply: return "Multiply";
    case BinOp::Divide: return "Divide";
    case BinOp::Modulo: return "Modulo";
    case BinOp::StringConcat: return "StringConcat";
    case BinOp::Gt: return "Gt";
    case BinOp::Lt: return "Lt";
    case BinOp::GtEq: return "GtEq";
    case BinOp::LtEq: return "LtEq";
    case BinOp::Spaceship: return "Spaceship";
    case BinOp::Eq: return "Eq";
    case BinOp::NotEq: return "NotEq";
    case BinOp::And: return "And";
    case BinOp::Or: return "Or";
    case BinOp::Xor: return "Xor";
    case BinOp::BitwiseOr: return "BitwiseOr";
    case BinOp::BitwiseAnd: return "BitwiseAnd";
    case BinOp::Caret: return "Caret";
    case BinOp::IntegerDivide: return "IntegerDivide";
    case BinOp::Div: return "Div";
    // The enumerator is named after the character #, but the label names the operation.
    case BinOp::Hash: return "BitwiseXor";
    case BinOp::ShiftLeft: return "ShiftLeft";
    case BinOp::ShiftRight: return "ShiftRight";
    case BinOp::Overlap: return "Overlap";
    case BinOp::StartsWith: return "StartsWith";
    case BinOp::RegexMatch: return "RegexMatch";
    case BinOp::RegexIMatch: return "RegexIMatch";
    case BinOp::RegexNotMatch: return "RegexNotMatch";
    case BinOp::RegexNotIMatch: return "RegexNotIMatch";
    case BinOp::LikeMatch: return "LikeMatch";
    case BinOp::ILikeMatch: return "ILikeMatch";
    case BinOp::NotLikeMatch: return "NotLikeMatch";
    case BinOp::NotILikeMatch: return "NotILikeMatch";
    case BinOp::Arrow: return "Arrow";
    case BinOp::LongArrow: return "LongArrow";
    case BinOp::HashArrow: return "HashArrow";
    case BinOp::HashLongArrow: return "HashLongArrow";
    case BinOp::AtArrow: return "AtArrow";
    case BinOp::ArrowAt: return "ArrowAt";
    case BinOp::HashMinus: return "HashMinus";
    case BinOp::AtQuestion: return "AtQuestion";
    case BinOp::AtAt: return "AtAt";
    case BinOp::Question: return "Question";
    case BinOp::QuestionAnd: return "QuestionAnd";
    case BinOp::QuestionPipe: return "QuestionPipe";
    case BinOp::Geometric: return "Geometric";
    case BinOp::Overlaps: return "Overlaps";
    case BinOp::Match: return "Match";
    case BinOp::Assignment: return "Assignment";
    case BinOp::PgOperator: return "PgOperator";
    case BinOp::Custom: return "Custom";
  }
  return "";
}

}  // namespace

// The label describes the outermost node alone, while the text inside the parentheses covers the
// whole subtree. For a + 1 the result is "BinaryOp(a + 1)"; when the source had parentheses around
// it, the Nested node keeps them and the result is "Nested((a + 1))".
std::string debug_string(const Expr& expr) {
  // The visitor receives a const reference, so decay_t is needed to strip it before the exact type
  // matches in node_name. The pointer refers to a string literal and stays valid after the visit.
  const char* name = std::visit([](const auto& n) { return node_name<std::decay_t<decltype(n)>>(); }, expr.node);
  return std::string(name) + "(" + to_sql(expr) + ")";
}

// More specific than the Expr overload: the string it's gives "SingleQuotedString('it''s')" here,
// but "Value('it''s')" when it is passed as an expression. A null literal gives "Null(NULL)".
std::string debug_string(const Literal& literal) {
  return std::string(literal_name(literal.kind)) + "(" + to_sql(literal) + ")";
}

// Only user-named types and arrays get a label of their own; built-in types share "DataType". An
// array of INT gives "Array(INT[])", and a NUMERIC with precision 10 and scale 2 gives
// "DataType(NUMERIC(10, 2))".
std::string debug_string(const DataType& type) {
  const char* kind = type.name == TypeName::Custom ? "Custom" : type.name == TypeName::Array ? "Array" : "DataType";
  return std::string(kind) + "(" + to_sql(type) + ")";
}

// Built-in fields are returned as their bare keyword with no wrapper. A custom field is wrapped,
// with its quotes kept inside, so it cannot be mistaken for a keyword of the same spelling.
std::string debug_string(const DateTimeField& field) {
  if (field.kind == DateTimeFieldKind::Custom) return "Custom(" + to_sql(field) + ")";
  return to_sql(field);
}

// Unlike the other overloads, most operators give just their name: + becomes Plus. The three kinds
// with a variable spelling add it in double quotes, so a Custom operator with the text <#> and no
// space recorded gives Custom("<#>").
std::string debug_string(const BinaryOperator& op) {
  std::string name = binop_name(op.kind);
  if (op.kind == BinOp::Custom || op.kind == BinOp::Geometric || op.kind == BinOp::PgOperator)
    name += "(\"" + binary_operator_sql(op) + "\")";
  return name;
}

}  // namespace orvanta::sql::parser
