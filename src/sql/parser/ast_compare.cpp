// Equality of the recursive syntax-tree nodes. Defined here, where every node
// type is complete; the stored heights are not part of equality.
#include "sql/parser/ast.h"

namespace orvanta::sql::parser {

bool operator==(const Expr& a, const Expr& b) { return a.node == b.node; }

bool operator==(const Query& a, const Query& b) {
  return a.with == b.with && a.body == b.body && a.order_by == b.order_by && a.limit == b.limit &&
         a.fetch == b.fetch && a.locks == b.locks && a.for_clause == b.for_clause && a.pipes == b.pipes &&
         a.settings == b.settings && a.format == b.format;
}

bool operator==(const SetExpr& a, const SetExpr& b) { return a.body == b.body; }

}  // namespace orvanta::sql::parser
