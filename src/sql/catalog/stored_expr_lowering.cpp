// The lowering of stored expression texts: the forms that table definitions
// store (literals, column names, operators, function calls, NULL tests,
// parentheses). A form outside this set is refused as unsupported; the front
// end's general lowering takes over this entry once it is available.
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "common/identifier.h"
#include "sql/catalog/stored_expr.h"
#include "sql/frontend/expr.h"
#include "sql/parser/ast_expr.h"

namespace orvanta::sql::catalog {

namespace {

namespace p = parser;
using frontend::BinaryOperator;
using frontend::UnaryOperator;

// Refusals in this file are built here and share one prefix: unsupported("operator") reads "stored
// expression form: operator".
SqlError unsupported(std::string_view what) {
  return SqlError::Unsupported{fmt::format("stored expression form: {}", what)};
}

// Unquoted names fold to lower case; quoted ones are kept as written.
std::string ident_name(const p::Ident& ident) {
  return ident.quote == 0 ? ascii_lowercase(ident.value).to_string() : ident.value;
}

// Gives an integer if from_chars consumes the whole text, else a double. "42" becomes integer 42;
// "1.5" stops at the dot and becomes real 1.5; "9223372036854775808", one past the int64 maximum,
// is out of range and becomes a real too.
Result<Value, SqlError> lower_number(const std::string& text) {
  std::int64_t i = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, i);
  if (ec == std::errc() && ptr == end) return Value::integer(i);
  char* stop = nullptr;
  const double d = std::strtod(text.c_str(), &stop);
  // strtod must also reach the end of the text, so "12abc" is refused rather than read as 12.
  if (stop != text.c_str() + text.size()) return std::unexpected(unsupported("number " + text));
  return Value::real(d);
}

// The three string kinds collapse into one plain text value, so the quoting style is not kept in
// the tree. NULL becomes a default-constructed Value.
Result<Value, SqlError> lower_literal(const p::Literal& lit) {
  switch (lit.kind) {
    case p::LiteralKind::Number: return lower_number(lit.text);
    case p::LiteralKind::SingleQuoted:
    case p::LiteralKind::DollarQuoted:
    case p::LiteralKind::National: return Value::text(lit.text);
    case p::LiteralKind::Boolean: return Value::boolean(lit.boolean);
    case p::LiteralKind::Null: return Value();
    default: return std::unexpected(unsupported("literal"));
  }
}

// An empty result means the operator has no mapping; lower() turns it into an "operator" refusal.
// A further operator in stored texts needs a case here.
std::optional<BinaryOperator> binary_op(p::BinOp op) {
  switch (op) {
    case p::BinOp::Plus: return BinaryOperator::Add;
    case p::BinOp::Minus: return BinaryOperator::Sub;
    case p::BinOp::Multiply: return BinaryOperator::Mul;
    case p::BinOp::Divide: return BinaryOperator::Div;
    case p::BinOp::Modulo: return BinaryOperator::Mod;
    case p::BinOp::StringConcat: return BinaryOperator::Concat;
    case p::BinOp::Eq: return BinaryOperator::Eq;
    case p::BinOp::NotEq: return BinaryOperator::NotEq;
    case p::BinOp::Lt: return BinaryOperator::Lt;
    case p::BinOp::Gt: return BinaryOperator::Gt;
    case p::BinOp::LtEq: return BinaryOperator::LtEq;
    case p::BinOp::GtEq: return BinaryOperator::GtEq;
    case p::BinOp::And: return BinaryOperator::And;
    case p::BinOp::Or: return BinaryOperator::Or;
    default: return std::nullopt;
  }
}

// Declared ahead because lower_function and lower call each other: an argument can be a whole
// expression, even another call.
Result<Expr, SqlError> lower(const p::Expr& e);

Result<Expr, SqlError> lower_function(const p::Function& f) {
  // Checked before anything is built. Only the name, DISTINCT and the arguments are carried over,
  // so letting a FILTER or OVER through would silently change what the call means.
  if (f.over || f.over_name || f.filter || f.parameters || !f.within_group.empty() ||
      !f.args.clauses.empty() || f.args.kind == p::FunctionArguments::Kind::Subquery) {
    return std::unexpected(unsupported("function call clause"));
  }
  Expr::Function out;
  for (const p::Ident& part : f.name.parts) {
    if (!out.name.empty()) out.name += '.';
    // Raises ASCII letters only, whose upper-case codes lie 32 lower, and ignores quoting, unlike
    // ident_name. The name pg_catalog.lower becomes PG_CATALOG.LOWER.
    for (char c : part.value) out.name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  out.distinct = f.args.duplicates == p::FunctionArguments::Duplicates::Distinct;
  for (const p::FunctionArg& arg : f.args.args) {
    const auto* boxed = std::get_if<p::Box<p::Expr>>(&arg.value);
    // An argument passed by name, or one that holds something other than an expression, is
    // refused; the test also guards the double dereference below.
    if (arg.name || boxed == nullptr) return std::unexpected(unsupported("function argument"));
    Expr lowered = ORV_TRY(lower(**boxed));
    out.args.push_back(std::move(lowered));
  }
  return Expr(std::move(out));
}

// Walks the parse tree recursively: each as<> test recognises one node form, its children are
// lowered through this same function, and the first error ends the walk. A node that no test
// recognises reaches the refusal at the end.
Result<Expr, SqlError> lower(const p::Expr& e) {
  if (const auto* id = e.as<p::Identifier>()) return frontend::make_column(ident_name(id->ident));
  if (const auto* ids = e.as<p::CompoundIdentifier>()) {
    if (ids->parts.size() < 2) return std::unexpected(unsupported("name"));
    std::string table;
    // The parts before the last form the table qualifier, each folded by its own quoting: a.b.c
    // gives table "a.b" and column "c".
    for (std::size_t i = 0; i + 1 < ids->parts.size(); ++i) {
      if (i != 0) table += '.';
      table += ident_name(ids->parts[i]);
    }
    return Expr(Expr::QualifiedColumn{std::move(table), ident_name(ids->parts.back())});
  }
  if (const auto* lit = e.as<p::LiteralExpr>()) return frontend::make_literal(ORV_TRY(lower_literal(lit->value)));
  // Parentheses leave no node behind, as the tree's shape already holds the grouping: (a + b) * 2
  // is a Mul whose left operand is the Add.
  if (const auto* nested = e.as<p::Nested>()) return lower(*nested->inner);
  if (const auto* bin = e.as<p::BinaryExpr>()) {
    const auto op = binary_op(bin->op.kind);
    // Tested before the operands are lowered, so an unmapped operator is the error reported even
    // if an operand would fail too.
    if (!op) return std::unexpected(unsupported("operator"));
    Expr left = ORV_TRY(lower(*bin->left));
    Expr right = ORV_TRY(lower(*bin->right));
    return frontend::make_binary(std::move(left), *op, std::move(right));
  }
  if (const auto* un = e.as<p::UnaryExpr>()) {
    Expr operand = ORV_TRY(lower(*un->operand));
    switch (un->op) {
      // Unary plus adds no node; +x lowers to the same tree as x.
      case p::UnaryOp::Plus: return operand;
      case p::UnaryOp::Minus: return frontend::make_unary(UnaryOperator::Neg, std::move(operand));
      case p::UnaryOp::Not: return frontend::make_unary(UnaryOperator::Not, std::move(operand));
      default: return std::unexpected(unsupported("unary operator"));
    }
  }
  if (const auto* is = e.as<p::IsTest>()) {
    Expr operand = ORV_TRY(lower(*is->operand));
    if (is->kind == p::IsKind::Null) return Expr(Expr::IsNull{frontend::boxed(std::move(operand))});
    if (is->kind == p::IsKind::NotNull) return Expr(Expr::IsNotNull{frontend::boxed(std::move(operand))});
    return std::unexpected(unsupported("IS test"));
  }
  if (const auto* call = e.as<p::FunctionCall>()) return lower_function(call->function);
  return std::unexpected(unsupported("expression"));
}

}  // namespace

Result<ExprPtr, SqlError> lower_stored_expr(const parser::Expr& parsed) {
  Expr lowered = ORV_TRY(lower(parsed));
  return std::make_shared<const Expr>(std::move(lowered));
}

}  // namespace orvanta::sql::catalog
