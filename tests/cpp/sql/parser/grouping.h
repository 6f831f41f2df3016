// Test helper: an expression rendered with every operator application in
// parentheses, so that a test can state how a text groups.
#pragma once

#include <string>

#include "sql/parser/ast.h"
#include "sql/parser/render_sql.h"

namespace orvanta::sql::parser::testing {

// Recurses by node type, and the first matching cast returns. Each operator application adds one
// pair of round parentheses, while parentheses written in the source (Nested) come out as square
// brackets, so a test can tell the two apart. Node types with no branch here go to to_sql whole,
// so operators inside them are not marked.
inline std::string grouping(const Expr& e) {
  if (const auto* b = e.as<BinaryExpr>())
    return "(" + grouping(*b->left) + " " + (b->op.kind == BinOp::Custom ? b->op.text : binary_operator_sql(b->op)) +
           " " + grouping(*b->right) + ")";
  if (const auto* u = e.as<UnaryExpr>()) {
    if (u->op == UnaryOp::PostfixFactorial) return "(" + grouping(*u->operand) + " !)";
    return "(" + unary_operator_sql(u->op) + " " + grouping(*u->operand) + ")";
  }
  if (const auto* n = e.as<Nested>()) return "[" + grouping(*n->inner) + "]";
  if (const auto* c = e.as<Collate>()) return "(" + grouping(*c->operand) + " COLLATE " + to_sql(c->collation) + ")";
  if (const auto* c = e.as<Cast>()) return "(" + grouping(*c->operand) + "::" + to_sql(c->type) + ")";
  if (const auto* a = e.as<AtTimeZone>()) return "(" + grouping(*a->timestamp) + " AT TIME ZONE " + grouping(*a->zone) + ")";
  // Cuts the operand's own rendering off the front of the whole rendering, which keeps the exact
  // test without a case for each kind. It relies on to_sql(e) starting with to_sql(operand): for
  // "a = b IS NULL", dropping the 5 characters of "a = b" leaves " IS NULL", giving "((a = b) IS
  // NULL)".
  if (const auto* i = e.as<IsTest>()) {
    std::string s = to_sql(e);
    return "(" + grouping(*i->operand) + s.substr(to_sql(*i->operand).size()) + ")";
  }
  if (const auto* b = e.as<Between>())
    return "(" + grouping(*b->operand) + (b->negated ? " NOT BETWEEN " : " BETWEEN ") + grouping(*b->low) + " AND " +
           grouping(*b->high) + ")";
  if (const auto* l = e.as<Like>())
    return "(" + grouping(*l->operand) + (l->negated ? " NOT LIKE " : " LIKE ") + grouping(*l->pattern) + ")";
  if (const auto* in = e.as<InList>()) {
    std::string s = "(" + grouping(*in->operand) + (in->negated ? " NOT IN (" : " IN (");
    for (size_t k = 0; k < in->list.size(); ++k) s += (k ? ", " : "") + grouping(in->list[k]);
    return s + "))";
  }
  if (const auto* d = e.as<IsDistinctFrom>())
    return "(" + grouping(*d->left) + " IS DISTINCT FROM " + grouping(*d->right) + ")";
  return to_sql(e);
}

}  // namespace orvanta::sql::parser::testing
