// Builders of expression trees and a one-line rendering of evaluation
// outcomes, for tables of expressions and expected results.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/rows/column_map.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/evaluator.h"
#include "sql/frontend/expr.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::eval::test {

using frontend::BinaryOperator;
using frontend::boxed;
using frontend::UnaryOperator;
using Op = BinaryOperator;

// Base of the typed literals below, which wrap a plain C++ value so that an expected tree reads
// like its SQL.
inline Expr lit(Value v) { return Expr::Literal{std::move(v)}; }
inline Expr i(std::int64_t v) { return lit(Value::integer(v)); }
inline Expr r(double v) { return lit(Value::real(v)); }
inline Expr t(std::string_view v) { return lit(Value::text(v)); }
inline Expr b(bool v) { return lit(Value::boolean(v)); }
inline Expr null() { return lit(Value()); }
inline Expr col(std::string name) { return Expr::Column{std::move(name)}; }
// The qualifier stays a separate field, unlike in col, where a dotted string would remain one
// name.
inline Expr qcol(std::string table, std::string column) {
  return Expr::QualifiedColumn{std::move(table), std::move(column)};
}
inline Expr bin(Expr l, Op op, Expr r) { return frontend::make_binary(std::move(l), op, std::move(r)); }
inline Expr neg(Expr e) { return frontend::make_unary(UnaryOperator::Neg, std::move(e)); }
inline Expr not_(Expr e) { return frontend::make_unary(UnaryOperator::Not, std::move(e)); }
inline Expr cast(Expr e, DataType type) { return Expr::Cast{boxed(std::move(e)), type}; }
inline Expr collate(Expr e, Collation c) { return Expr::Collate{boxed(std::move(e)), c}; }
inline Expr in_list(Expr e, std::vector<Expr> list, bool negated = false) {
  return Expr::InList{boxed(std::move(e)), std::move(list), negated};
}
inline Expr between(Expr e, Expr lo, Expr hi, bool negated = false) {
  return Expr::Between{boxed(std::move(e)), boxed(std::move(lo)), boxed(std::move(hi)), negated};
}
// The empty third member means that there is no ESCAPE operand. like_escape fills it.
inline Expr like(Expr e, Expr pattern, bool negated = false) {
  return Expr::Like{boxed(std::move(e)), boxed(std::move(pattern)), {}, negated};
}
inline Expr like_escape(Expr e, Expr pattern, Expr escape) {
  return Expr::Like{boxed(std::move(e)), boxed(std::move(pattern)), boxed(std::move(escape)), false};
}
inline Expr array(std::vector<Expr> items) { return Expr::ArrayLiteral{std::move(items)}; }
// Builds the array form of the right side. any and all differ only in the quantifier they pass.
inline Expr quantified(Expr l, Op op, frontend::Quantifier q, Expr array_expr) {
  Expr::Quantified n;
  n.left = boxed(std::move(l));
  n.op = op;
  n.quantifier = q;
  n.right = Expr::Quantified::Array{boxed(std::move(array_expr))};
  return n;
}
inline Expr any(Expr l, Op op, Expr a) { return quantified(std::move(l), op, frontend::Quantifier::Any, std::move(a)); }
inline Expr all(Expr l, Op op, Expr a) { return quantified(std::move(l), op, frontend::Quantifier::All, std::move(a)); }
// With an operand, each arm's first expression is a value to compare with it. The arms are tried
// against 'ABC' in the collation test, for instance.
inline Expr simple_case(Expr operand, std::vector<std::pair<Expr, Expr>> arms, std::optional<Expr> otherwise) {
  Expr::Case c;
  c.operand = boxed(std::move(operand));
  c.conditions = std::move(arms);
  // A missing ELSE leaves else_result as constructed, so it stays distinct from an explicit ELSE
  // NULL.
  if (otherwise) c.else_result = boxed(std::move(*otherwise));
  return c;
}
// No operand is set, so each arm's first expression is a condition in its own right.
inline Expr searched_case(std::vector<std::pair<Expr, Expr>> arms, std::optional<Expr> otherwise) {
  Expr::Case c;
  c.conditions = std::move(arms);
  if (otherwise) c.else_result = boxed(std::move(*otherwise));
  return c;
}
inline Expr coalesce(std::vector<Expr> args) { return Expr::Coalesce{std::move(args)}; }
// The name is stored as given, without folding its case. The collation test passes "LOWER" in
// upper case.
inline Expr fn(std::string name, std::vector<Expr> args) {
  Expr::Function f;
  f.name = std::move(name);
  f.args = std::move(args);
  return f;
}
// Takes the SQL number, counted from 1: param(1) reads the first value.
inline Expr param(std::size_t n) { return Expr::Parameter{n}; }
inline Expr is_distinct(Expr l, Expr r, bool negated = false) {
  return Expr::IsDistinctFrom{boxed(std::move(l)), boxed(std::move(r)), negated};
}
// 1 / 0: an operand that always fails with "division by zero".
inline Expr failing() { return bin(i(1), Op::Div, i(0)); }

// A column list for a ColumnMap: names with their collations.
inline std::vector<TableColumn> columns(std::vector<std::pair<std::string, Collation>> defs) {
  std::vector<TableColumn> out;
  for (auto& [name, c] : defs) {
    TableColumn col;
    col.name = name;
    col.collation = c;
    // Taken before the push, so the size is the index the column is about to get: 0, 1, 2 and so
    // on.
    col.position = static_cast<std::uint16_t>(out.size());
    out.push_back(std::move(col));
  }
  return out;
}

// "NULL", "<TYPE> <display>" or the error message.
inline std::string outcome(const Result<Value, SqlError>& r) {
  // The error has to be handled first, since reading the value of a failed result is not allowed.
  // The bare message lets one table hold values and errors side by side.
  if (!r) return r.error().message();
  if (r->is_null()) return "NULL";
  // The type is part of the text, so INTEGER 1 and REAL results cannot be mistaken for each other.
  // NULL was handled above and appears without a type.
  return r->data_type().to_string() + " " + r->to_display();
}

// Evaluates over an empty scope (or the given one) with no resolver.
inline std::string eval_text(const Expr& e, const EvalScope& scope = EvalScope{}) {
  // Goes through the context entry point, so a zone set on the scope is installed for the call.
  // Input slots can be read only from the scope's row, as there is no resolver. A default scope is
  // a temporary that lives until the caller's full expression ends, and the returned string does
  // not refer to it.
  return outcome(eval_expr_in_context(e, EvalEnv{scope, nullptr}));
}

}  // namespace orvanta::sql::eval::test
