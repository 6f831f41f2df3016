/*
 * Computes how tall the tallest direct child of an expression node is, from the depth each child
 * already stores. max_child_depth makes a fresh ChildDepth, whose visit picks the child-bearing
 * fields of the node's variant alternative and passes them to the overloaded call operators. Those
 * unwrap boxes, lists, window specs and function arguments until they reach an Expr or Query, then
 * fold its depth into one running maximum. Children must therefore have their depth set before
 * their parent is measured.
 */
#include "sql/parser/ast_depth.h"

#include <algorithm>

#include "sql/parser/ast.h"

namespace orvanta::sql::parser {

namespace {

struct ChildDepth {
  uint32_t max = 0;

  // Keeps only the larger value, so the order in which fields are visited does not affect the
  // result.
  void add(uint32_t d) { max = std::max(max, d); }
  void operator()(const Expr& e) { add(e.depth); }
  // An empty box stands for an omitted part, such as the upper bound in x[1], and adds nothing.
  void operator()(const Box<Expr>& e) {
    if (e) add(e->depth);
  }
  // Reading q->depth needs the full Query type, which ast_expr.h only forward-declares; ast.h
  // supplies it.
  void operator()(const Box<Query>& q) {
    if (q) add(q->depth);
  }
  void operator()(const std::vector<Expr>& list) {
    for (const Expr& e : list) add(e.depth);
  }
  void operator()(const std::vector<OrderByExpr>& list) {
    for (const OrderByExpr& o : list) add(o.expr.depth);
  }
  void operator()(const WindowSpec& spec) {
    (*this)(spec.partition_by);
    (*this)(spec.order_by);
    // Offsets are empty for UNBOUNDED, and the end bound exists only for BETWEEN, so both may add
    // nothing.
    if (spec.frame) {
      (*this)(spec.frame->start.offset);
      if (spec.frame->end) (*this)(spec.frame->end->offset);
    }
  }
  void operator()(const FunctionArguments& args) {
    (*this)(args.subquery);
    // Wildcard arguments hold no expression and are passed over.
    for (const FunctionArg& a : args.args)
      if (const auto* e = std::get_if<Box<Expr>>(&a.value)) (*this)(*e);
    // The clause kind is not tested: fields a kind leaves empty add nothing, and a HAVING
    // expression is counted because it is stored in limit.
    for (const FunctionArgClause& c : args.clauses) {
      (*this)(c.order_by);
      (*this)(c.limit);
    }
  }
  // Function and its argument lists carry no depth of their own, so expressions inside them count
  // as direct children of the call. For f(g(x)), x has depth 1 and g(x) depth 2, so the call f
  // yields 2.
  void operator()(const Function& f) {
    if (f.parameters) (*this)(*f.parameters);
    (*this)(f.args);
    (*this)(f.within_group);
    (*this)(f.filter);
    if (f.over) (*this)(*f.over);
  }

  // Alternatives without a branch, such as Identifier or LiteralExpr, leave max at 0. A new node
  // type with children needs a branch here, since omitting it still compiles and its children go
  // uncounted.
  void visit(const ExprNode& node) {
    std::visit(
        [this](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          // The tests must be constexpr: the lambda is instantiated for each alternative, and a
          // discarded branch may name fields that T lacks.
          if constexpr (std::is_same_v<T, IntervalExpr>) {
            (*this)(n.value);
          } else if constexpr (std::is_same_v<T, BinaryExpr> || std::is_same_v<T, IsDistinctFrom>) {
            (*this)(n.left), (*this)(n.right);
          } else if constexpr (std::is_same_v<T, UnaryExpr> || std::is_same_v<T, IsTest> ||
                               std::is_same_v<T, IsNormalized> || std::is_same_v<T, Cast> ||
                               std::is_same_v<T, Extract> || std::is_same_v<T, Collate> ||
                               std::is_same_v<T, FieldAccess>) {
            (*this)(n.operand);
          } else if constexpr (std::is_same_v<T, Nested>) {
            (*this)(n.inner);
          } else if constexpr (std::is_same_v<T, InList>) {
            (*this)(n.operand), (*this)(n.list);
          } else if constexpr (std::is_same_v<T, InSubquery>) {
            (*this)(n.operand), (*this)(n.subquery);
          } else if constexpr (std::is_same_v<T, InUnnest>) {
            (*this)(n.operand), (*this)(n.array);
          } else if constexpr (std::is_same_v<T, Between>) {
            (*this)(n.operand), (*this)(n.low), (*this)(n.high);
          } else if constexpr (std::is_same_v<T, Like> || std::is_same_v<T, RLike>) {
            (*this)(n.operand), (*this)(n.pattern);
          } else if constexpr (std::is_same_v<T, Quantified>) {
            (*this)(n.left), (*this)(n.right);
          } else if constexpr (std::is_same_v<T, AtTimeZone>) {
            (*this)(n.timestamp), (*this)(n.zone);
          } else if constexpr (std::is_same_v<T, CeilFloor>) {
            (*this)(n.operand), (*this)(n.scale);
          } else if constexpr (std::is_same_v<T, Position>) {
            (*this)(n.needle), (*this)(n.haystack);
          } else if constexpr (std::is_same_v<T, Substring>) {
            (*this)(n.operand), (*this)(n.from), (*this)(n.for_count);
          } else if constexpr (std::is_same_v<T, Trim>) {
            (*this)(n.operand), (*this)(n.what), (*this)(n.characters);
          } else if constexpr (std::is_same_v<T, Overlay>) {
            (*this)(n.operand), (*this)(n.what), (*this)(n.from), (*this)(n.for_count);
          } else if constexpr (std::is_same_v<T, FunctionCall>) {
            (*this)(n.function);
          } else if constexpr (std::is_same_v<T, Case>) {
            (*this)(n.operand), (*this)(n.else_result);
            for (const WhenClause& w : n.whens) (*this)(w.condition), (*this)(w.result);
          } else if constexpr (std::is_same_v<T, Exists>) {
            (*this)(n.subquery);
          } else if constexpr (std::is_same_v<T, Subquery>) {
            (*this)(n.query);
          } else if constexpr (std::is_same_v<T, ArrayExpr> || std::is_same_v<T, Tuple>) {
            (*this)(n.elements);
          } else if constexpr (std::is_same_v<T, SubscriptExpr>) {
            (*this)(n.operand), (*this)(n.index), (*this)(n.upper);
          } else if constexpr (std::is_same_v<T, Grouping>) {
            // Sets are nested lists, so each goes to the Expr list overload separately.
            for (const auto& set : n.sets) (*this)(set);
          } else if constexpr (std::is_same_v<T, MemberOf>) {
            (*this)(n.value), (*this)(n.array);
          } else if constexpr (std::is_same_v<T, Convert>) {
            (*this)(n.operand), (*this)(n.styles);
          } else if constexpr (std::is_same_v<T, Named>) {
            (*this)(n.expr);
          } else if constexpr (std::is_same_v<T, Struct>) {
            (*this)(n.fields);
          } else if constexpr (std::is_same_v<T, Dictionary>) {
            // Keys are plain identifiers here, unlike MapEntry keys, which are expressions and are
            // counted.
            for (const DictionaryEntry& d : n.entries) (*this)(d.value);
          } else if constexpr (std::is_same_v<T, MapExpr>) {
            for (const MapEntry& m : n.entries) (*this)(m.key), (*this)(m.value);
          } else if constexpr (std::is_same_v<T, Lambda>) {
            (*this)(n.body);
          } else if constexpr (std::is_same_v<T, OuterJoinMarker>) {
            (*this)(n.operand);
          }
        },
        node);
  }
};

}  // namespace

// The node's own level is not included: for a + b * c the children have depths 1 and 2, so this
// returns 2 while the sum's own height is 3.
uint32_t max_child_depth(const ExprNode& node) {
  ChildDepth d;
  d.visit(node);
  return d.max;
}

}  // namespace orvanta::sql::parser
