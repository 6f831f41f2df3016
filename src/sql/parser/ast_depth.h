// Heights of syntax-tree nodes, read from the heights the parser stored in
// their children. Not recursive: each call looks one level down.
#pragma once

#include <cstdint>

#include "sql/parser/ast_expr.h"

namespace orvanta::sql::parser {

// The largest height among the direct children of `node` (0 for a leaf),
// counting subqueries by their stored height.
uint32_t max_child_depth(const ExprNode& node);

}  // namespace orvanta::sql::parser
