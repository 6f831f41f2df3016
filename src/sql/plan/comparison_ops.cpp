/*
 * Two pure functions over the operator tag: one recognises the ordering comparisons, the other
 * turns them round, so mirroring twice restores the operator.
 */
#include "sql/plan/comparison_ops.h"

namespace orvanta::sql::plan {

using Op = frontend::BinaryOperator;

bool is_range_op(Op op) { return op == Op::Lt || op == Op::Gt || op == Op::LtEq || op == Op::GtEq; }

Op mirror(Op op) {
  switch (op) {
    case Op::Lt: return Op::Gt;
    case Op::Gt: return Op::Lt;
    case Op::LtEq: return Op::GtEq;
    case Op::GtEq: return Op::LtEq;
    default: return op;
  }
}

}  // namespace orvanta::sql::plan
