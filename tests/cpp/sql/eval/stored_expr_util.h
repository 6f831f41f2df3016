// Stored expressions for the row decoding and index tests: small builders of
// real expression trees and the evaluator's expression services with a count
// of evaluations, which shows when a decoder used the evaluator.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/rows/column_map.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/frontend/expr.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::test {

inline ExprPtr as_expr(Expr e) { return std::make_shared<const Expr>(std::move(e)); }

inline Expr col(std::string name, std::string qualifier = {}) {
  if (qualifier.empty()) return Expr::Column{std::move(name)};
  return Expr::QualifiedColumn{std::move(qualifier), std::move(name)};
}
inline Expr lit(std::int64_t v) { return Expr::Literal{Value::integer(v)}; }
inline Expr text_lit(std::string v) { return Expr::Literal{Value::text(v)}; }
inline Expr null_lit() { return Expr::Literal{Value()}; }
inline Expr add(Expr l, Expr r) {
  return frontend::make_binary(std::move(l), frontend::BinaryOperator::Add, std::move(r));
}
inline Expr mul(Expr l, Expr r) {
  return frontend::make_binary(std::move(l), frontend::BinaryOperator::Mul, std::move(r));
}

// INTEGER columns with the given names, at their positions in the list.
inline std::vector<TableColumn> integer_columns(std::initializer_list<const char*> names) {
  std::vector<TableColumn> cols;
  for (const char* name : names) {
    TableColumn c;
    c.name = name;
    c.position = static_cast<std::uint16_t>(cols.size());
    c.data_type = TypeTag::Integer;
    cols.push_back(std::move(c));
  }
  return cols;
}

class CountingExprServices final : public ExprServices {
 public:
  mutable int evals = 0;  // calls of eval

  void column_refs(const Expr& expr, std::vector<ExprColumnRef>& out) const override {
    real().column_refs(expr, out);
  }
  std::optional<ExprArithmetic> arithmetic(const Expr& expr) const override { return real().arithmetic(expr); }
  Result<Value, SqlError> eval(const Expr& expr, const RowScope* scope, const CancelFlag* cancel) const override {
    ++evals;
    return real().eval(expr, scope, cancel);
  }

 private:
  static const ExprServices& real() { return eval::EvalExprServices::instance(); }
};

}  // namespace orvanta::sql::test
