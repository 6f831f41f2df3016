// EvalExprServices: the expression services the value and encoding layer
// uses (decode plans, VIRTUAL columns, DEFAULTs, index expressions),
// implemented over this evaluator.
//
// Layer: sql/eval. Stateless: one instance serves every thread; each eval runs
// under the calling thread's installed evaluation cells.
#pragma once

#include "sql/value/expr_services.h"

namespace orvanta::sql::eval {

class EvalExprServices final : public ExprServices {
 public:
  void column_refs(const Expr& expr, std::vector<ExprColumnRef>& out) const override;
  std::optional<ExprArithmetic> arithmetic(const Expr& expr) const override;
  // A scope with the row's columns and values (none: no columns), no
  // parameters of its own, the cancel flag and no resolver.
  Result<Value, SqlError> eval(const Expr& expr, const RowScope* scope,
                               const CancelFlag* cancel) const override;

  // The process-wide instance.
  static const EvalExprServices& instance();
};

}  // namespace orvanta::sql::eval
