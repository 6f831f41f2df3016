// Questions about comparison operators that the planner and the select
// layer's scan predicates share.
#pragma once

#include "sql/frontend/expr.h"

namespace orvanta::sql::plan {

// True for <, >, <= and >=.
bool is_range_op(frontend::BinaryOperator op);

// The operator that keeps the comparison's meaning with its operands swapped
// (a < b is b > a); any other operator unchanged.
frontend::BinaryOperator mirror(frontend::BinaryOperator op);

}  // namespace orvanta::sql::plan
