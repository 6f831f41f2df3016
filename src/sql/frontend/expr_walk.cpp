// The one walk over the lowered trees, and the visitors built on it.
#include "sql/frontend/expr_walk.h"

#include <algorithm>

#include "sql/frontend/expr_placement.h"

#include "sql/frontend/lowering_support.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"

namespace orvanta::sql::frontend {
namespace {

// Walks the lowered trees depth first and offers each expression node to a visitor before that
// node's children. Each Walker method returns true to go on and false once the visitor has said
// Stop; the false travels up through the && chains and early returns, so nothing more is visited.
// The walk() overloads start it at an expression, select, body, query or statement. The searches
// further down are visitors that leave their answer in a variable of the caller. ExprIter and
// collect_items stand apart: they handle one select's own clauses and item lists without this
// walk.
class Walker {
 public:
  explicit Walker(ExprVisitor& v) : v_(v) {}

  // SkipChildren returns true like a finished subtree, so the siblings of the node are still
  // visited; only Stop ends the whole walk.
  bool expr(const Expr& e) {
    switch (v_.visit(e)) {
      case WalkStep::Stop: return false;
      case WalkStep::SkipChildren: return true;
      case WalkStep::Continue: break;
    }
    return children(e);
  }

  // An absent child counts as walked, so callers can chain optional parts with && and need no null
  // tests.
  bool boxed_expr(const Boxed<Expr>& e) { return !e || expr(*e); }
  bool opt(const std::optional<Expr>& e) { return !e || expr(*e); }
  bool list(const std::vector<Expr>& es) {
    for (const Expr& e : es)
      if (!expr(e)) return false;
    return true;
  }
  bool items(const std::vector<SelectItem>& items) {
    // Items without an expression, such as a star, are passed over.
    for (const SelectItem& item : items)
      if (const auto* e = item.expression(); e && !expr(e->expr)) return false;
    return true;
  }
  bool order_by(const std::vector<OrderByItem>& items) {
    for (const OrderByItem& item : items)
      if (!expr(item.expr)) return false;
    return true;
  }
  bool assignments(const std::vector<Assignment>& as) {
    // Only the assigned value is walked; the target in the first member is not offered to the
    // visitor.
    for (const Assignment& a : as)
      if (!expr(a.second)) return false;
    return true;
  }

  // The order here decides which finding a stopping visitor reports first: FROM sources, select
  // items, joins, WHERE, ORDER BY, LIMIT, OFFSET, GROUP BY, then HAVING. Reordering the calls can
  // change the error a user sees for an expression with several findings.
  bool select(const SelectStmt& s) {
    if (s.from_subquery && !query(*s.from_subquery->query)) return false;
    if (s.from_args && !list(*s.from_args)) return false;
    if (s.from_json_table && !expr(s.from_json_table->source)) return false;
    if (!items(s.columns)) return false;
    for (const JoinClause& j : s.joins) {
      // A join's own source is walked before its ON condition, and each join is finished before
      // the next one starts.
      if (j.subquery && !query(*j.subquery->query)) return false;
      if (j.table.args && !list(*j.table.args)) return false;
      if (!opt(j.on_clause)) return false;
    }
    return opt(s.where_clause) && order_by(s.order_by) && opt(s.limit) && opt(s.offset) && list(s.group_by) &&
           opt(s.having);
  }

  bool body(const QueryBody& b) {
    if (const auto* s = b.as_select()) return select(*s);
    // Both sides are walked in full before the ORDER BY, OFFSET and LIMIT that belong to the
    // compound as a whole.
    if (const auto* c = b.as_compound())
      return body(*c->left) && body(*c->right) && order_by(c->order_by) && opt(c->offset) && opt(c->limit);
    // A body can also be a data-changing statement, and since CTE bodies pass through query(),
    // their expressions are reached this way too.
    if (const auto* i = b.as_insert()) return insert(*i);
    if (const auto* u = b.as_update()) return update(*u);
    if (const auto* d = b.as_delete()) return remove(*d);
    return true;
  }

  bool query(const SelectQuery& q) {
    // CTEs come before the main body, in list order, so a finding inside a CTE is met first.
    for (const CteDefinition& cte : q.ctes)
      if (!query(cte.body)) return false;
    return body(q.body);
  }

  bool returning(const std::optional<std::vector<SelectItem>>& r) { return !r || items(*r); }

  bool insert(const InsertStmt& s) {
    // RETURNING is walked ahead of the rows, so its findings win over those in the inserted
    // values.
    if (!returning(s.returning)) return false;
    // The source is taken as either Values or Select. std::get throws on any other alternative, so
    // a new kind of source needs its own branch.
    if (const auto* v = std::get_if<InsertSource::Values>(&s.source.source)) {
      for (const auto& row : v->rows)
        if (!list(row)) return false;
    } else if (!query(std::get<InsertSource::Select>(s.source.source).query)) {
      return false;
    }
    if (s.on_conflict) {
      // Only the DO UPDATE action is walked, its assignments before its WHERE; any other action
      // ends in the plain true below.
      if (const auto* u = std::get_if<ConflictAction::DoUpdate>(&s.on_conflict->action.action))
        return assignments(u->assignments) && opt(u->where_clause);
    }
    return true;
  }
  bool update(const UpdateStmt& s) { return returning(s.returning) && assignments(s.assignments) && opt(s.where_clause); }
  bool remove(const DeleteStmt& s) { return returning(s.returning) && opt(s.where_clause); }

  bool statement(const Statement& s) {
    if (const auto* q = s.as<SelectQuery>()) return query(*q);
    if (const auto* i = s.as<InsertStmt>()) return insert(*i);
    if (const auto* u = s.as<UpdateStmt>()) return update(*u);
    if (const auto* d = s.as<DeleteStmt>()) return remove(*d);
    // EXPLAIN is looked through to the statement it wraps, and an empty one counts as walked.
    if (const auto* e = s.as<Statement::Explain>()) return !e->inner || statement(*e->inner);
    // Other statement kinds report a completed walk although the visitor has seen none of their
    // expressions.
    return true;
  }

 private:
  // Visits only what lies below the node; expr() has already offered the node itself. Children go
  // through expr() again, which makes the recursion.
  bool children(const Expr& e) {
    return std::visit(
        [&](const auto& n) -> bool {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Expr::BinaryOp>) {
            return boxed_expr(n.left) && boxed_expr(n.right);
          } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::Cast> ||
                               std::is_same_v<T, Expr::Collate>) {
            return boxed_expr(n.expr);
          } else if constexpr (std::is_same_v<T, Expr::IsNull> || std::is_same_v<T, Expr::IsNotNull>) {
            return boxed_expr(n.expr);
          } else if constexpr (std::is_same_v<T, Expr::Function>) {
            return list(n.args) && boxed_expr(n.filter);
          } else if constexpr (std::is_same_v<T, Expr::InSubquery>) {
            // The tested expression comes before the subquery, and the subquery is entered by
            // default. A visitor that must stay at its own query level has to return SkipChildren
            // here.
            return boxed_expr(n.expr) && (!n.subquery || select(*n.subquery));
          } else if constexpr (std::is_same_v<T, Expr::InList>) {
            return boxed_expr(n.expr) && list(n.list);
          } else if constexpr (std::is_same_v<T, Expr::Exists> || std::is_same_v<T, Expr::ScalarSubquery>) {
            return !n.subquery || select(*n.subquery);
          } else if constexpr (std::is_same_v<T, Expr::InSet>) {
            return boxed_expr(n.expr);
          } else if constexpr (std::is_same_v<T, Expr::Between>) {
            return boxed_expr(n.expr) && boxed_expr(n.low) && boxed_expr(n.high);
          } else if constexpr (std::is_same_v<T, Expr::IsDistinctFrom>) {
            return boxed_expr(n.left) && boxed_expr(n.right);
          } else if constexpr (std::is_same_v<T, Expr::Like>) {
            return boxed_expr(n.expr) && boxed_expr(n.pattern) && boxed_expr(n.escape);
          } else if constexpr (std::is_same_v<T, Expr::Case>) {
            if (!boxed_expr(n.operand)) return false;
            for (const auto& [condition, result] : n.conditions)
              if (!expr(condition) || !expr(result)) return false;
            return boxed_expr(n.else_result);
          } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
            return list(n.args);
          } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
            return list(n.elements);
          } else if constexpr (std::is_same_v<T, Expr::WindowFunction>) {
            // The order is arguments, PARTITION BY, ORDER BY and then the frame offsets, which
            // exist only when a frame was given.
            if (!list(n.args) || !list(n.spec.partition_by) || !order_by(n.spec.order_by)) return false;
            return !n.spec.frame || (boxed_expr(n.spec.frame->start.offset) && boxed_expr(n.spec.frame->end.offset));
          } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
            if (!boxed_expr(n.left)) return false;
            // The right side is either a subquery or an array expression, and each is walked in
            // its own way.
            if (const auto* sub = std::get_if<Expr::Quantified::Subquery>(&n.right))
              return !sub->query || select(*sub->query);
            return boxed_expr(std::get<Expr::Quantified::Array>(n.right).expr);
          } else {
            // Every node type not named above lands here without a compile error. A new node type
            // with children needs a branch, or the visitors will silently miss what it holds.
            return true;  // leaves
          }
        },
        e.node);
  }

  // Held by reference, so the visitor must outlive the Walker; walk() builds a Walker for the
  // length of one call.
  ExprVisitor& v_;
};

// Calls `f` on every node; `f` returns a WalkStep.
template <class F>
class FnVisitor final : public ExprVisitor {
 public:
  // The callable is moved in and owned, but the lambdas used here capture by reference and so
  // write straight into their caller's variables.
  explicit FnVisitor(F f) : f_(std::move(f)) {}
  WalkStep visit(const Expr& e) override { return f_(e); }

 private:
  F f_;
};

// Drops the result of walk(); the callable reports through what it captured.
template <class Tree, class F>
void walk_with(const Tree& tree, F f) {
  FnVisitor<F> v(std::move(f));
  walk(tree, v);
}

bool is_text_now(const Expr& e) {
  const auto* lit = e.as<Expr::Literal>();
  if (!lit || !lit->value.is(TypeTag::Text)) return false;
  const std::string_view t = lit->value.as_text();
  // The text must be exactly three characters in any letter case: 'NOW' matches, ' now' with its
  // four characters does not. The length test also spares long literals the lower-casing.
  return t.size() == 3 && lower_ascii(t) == "now";
}

class VolatileFinder final : public ExprVisitor {
 public:
  explicit VolatileFinder(std::optional<std::string>& found) : found_(found) {}
  WalkStep visit(const Expr& e) override {
    // A name already present on entry ends the walk at the first node, so one optional can be
    // passed over several trees and keeps the first name found.
    if (found_) return WalkStep::Stop;
    if (const auto* f = e.as<Expr::Function>(); f && is_volatile_function_call(upper_ascii(f->name), f->args)) {
      found_ = f->name;
      return WalkStep::Stop;
    }
    return WalkStep::Continue;
  }

 private:
  std::optional<std::string>& found_;
};

}  // namespace

// The result is false when the visitor stopped the walk and true when it ran to the end.
bool walk(const Expr& expr, ExprVisitor& visitor) { return Walker(visitor).expr(expr); }
bool walk(const SelectStmt& select, ExprVisitor& visitor) { return Walker(visitor).select(select); }
bool walk(const QueryBody& body, ExprVisitor& visitor) { return Walker(visitor).body(body); }
bool walk(const SelectQuery& query, ExprVisitor& visitor) { return Walker(visitor).query(query); }
bool walk(const Statement& statement, ExprVisitor& visitor) { return Walker(visitor).statement(statement); }

// A leaf has height 1 and any other node is one higher than its tallest child. For a + b * 2, the
// column a gives 1, b * 2 gives 2, and the whole gives 3. Expressions inside a subquery count as
// children of the node that holds it.
std::size_t expr_height(const Expr& expr) {
  class ChildHeights final : public ExprVisitor {
   public:
    explicit ChildHeights(const Expr& root) : root_(root) {}
    std::size_t max_child = 0;
    WalkStep visit(const Expr& e) override {
      // The root is told apart by its address. Only there does the walk go deeper; each child is
      // measured by its own expr_height() call and its subtree is then skipped.
      if (&e == &root_) return WalkStep::Continue;
      max_child = std::max(max_child, expr_height(e));
      return WalkStep::SkipChildren;
    }

   private:
    const Expr& root_;
  } heights(expr);
  walk(expr, heights);
  return heights.max_child + 1;
}

// The name must already be in upper case. Switching on the length leaves at most two comparisons
// for a name, so a new entry must stand under the case equal to its exact length or it will not
// match.
bool is_volatile_function_name(std::string_view n, std::size_t arg_count) noexcept {
  switch (n.size()) {
    // AGE depends on its argument count: AGE(x) is volatile, AGE(x, y) is not.
    case 3: return n == "NOW" || (n == "AGE" && arg_count == 1);
    case 4: return n == "RAND";
    case 6: return n == "RANDOM";
    case 9: return n == "LOCALTIME";
    case 11: return n == "AT_TIMEZONE";
    case 12: return n == "CURRENT_DATE" || n == "CURRENT_TIME";
    case 14: return n == "LOCALTIMESTAMP";
    case 15: return n == "CLOCK_TIMESTAMP";
    case 17: return n == "CURRENT_TIMESTAMP";
    case 19: return n == "STATEMENT_TIMESTAMP";
    case 21: return n == "TRANSACTION_TIMESTAMP";
    default: return false;
  }
}

bool is_volatile_function_call(std::string_view upper_name, std::span<const Expr> args) noexcept {
  if (is_volatile_function_name(upper_name, args.size())) return true;
  if (upper_name != "DATE" && upper_name != "TIME" && upper_name != "DATETIME") return false;
  // Without arguments, or with a literal 'now' first, these three are volatile. DATE(col) is not
  // reported here, though is_deterministic_call() still turns it down.
  return args.empty() || is_text_now(args.front());
}

void contains_volatile_function(const Expr& expr, std::optional<std::string>& found) {
  VolatileFinder v(found);
  walk(expr, v);
}
void contains_volatile_function(const SelectQuery& query, std::optional<std::string>& found) {
  VolatileFinder v(found);
  walk(query, v);
}
void contains_volatile_function(const Statement& statement, std::optional<std::string>& found) {
  VolatileFinder v(found);
  walk(statement, v);
}

// The flag is only ever set to true, so the caller must start it at false.
void has_qualified_column(const Expr& expr, bool& found) {
  walk_with(expr, [&](const Expr& e) {
    if (e.is<Expr::QualifiedColumn>()) {
      found = true;
      return WalkStep::Stop;
    }
    return WalkStep::Continue;
  });
}

// Clears ctx.result at the first column that does not fit and otherwise leaves it alone, so it
// must be true on entry. With table users and names holding id, both id and USERS.id fit, while
// email and orders.id do not.
void references_only(const Expr& expr, ReferencesOnly& ctx) {
  const auto named = [&](const std::string& column) {
    // Without a name list any column name is accepted, and only the qualifier is still tested.
    if (!ctx.names) return true;
    for (const std::string& n : *ctx.names)
      if (n == column) return true;
    return false;
  };
  walk_with(expr, [&](const Expr& e) {
    bool ok = true;
    if (const auto* c = e.as<Expr::Column>()) {
      ok = named(c->name);
    } else if (const auto* q = e.as<Expr::QualifiedColumn>()) {
      // Qualifiers are compared without regard to ASCII case, column names exactly. Comparing
      // sizes first avoids lower-casing names that cannot be equal.
      ok = q->table.size() == ctx.table.size() && lower_ascii(q->table) == lower_ascii(ctx.table) && named(q->column);
    }
    if (!ok) {
      ctx.result = false;
      return WalkStep::Stop;
    }
    return WalkStep::Continue;
  });
}

// Hands out one top-level expression per call and resumes from stage_ and index_. The loop lets an
// empty clause fall through to the next stage, so null is returned only at the end. The
// expressions are not descended into, and the pointers refer into the select itself.
const Expr* ExprIter::next() {
  for (;;) {
    switch (stage_) {
      case Stage::Columns:
        while (index_ < select_.columns.size()) {
          // The index advances before the test, so an item without an expression is not looked at
          // again.
          if (const auto* e = select_.columns[index_++].expression()) return &e->expr;
        }
        stage_ = Stage::Where;
        // The same index serves the select items, GROUP BY and ORDER BY, so it must return to zero
        // before the next list begins.
        index_ = 0;
        break;
      case Stage::Where:
        // The stage moves on before the return; otherwise the next call would hand out the same
        // WHERE again. HAVING and LIMIT do likewise.
        stage_ = Stage::GroupBy;
        if (select_.where_clause) return &*select_.where_clause;
        break;
      case Stage::GroupBy:
        if (index_ < select_.group_by.size()) return &select_.group_by[index_++];
        stage_ = Stage::Having;
        index_ = 0;
        break;
      case Stage::Having:
        stage_ = Stage::OrderBy;
        if (select_.having) return &*select_.having;
        break;
      case Stage::OrderBy:
        if (index_ < select_.order_by.size()) return &select_.order_by[index_++].expr;
        stage_ = Stage::Limit;
        index_ = 0;
        break;
      case Stage::Limit:
        stage_ = Stage::Done;
        if (select_.limit) return &*select_.limit;
        break;
      case Stage::Done: return nullptr;
    }
  }
}

// Replaces each star in the reading list by the body's items. Reading x, * over a body of a, b
// gives x, a, b.
std::vector<SelectItem> collect_items(std::span<const SelectItem> reading, std::span<const SelectItem> with_body) {
  const auto is_star = [](const SelectItem& item) { return std::holds_alternative<SelectItem::AllColumns>(item.item); };
  bool body_selected_star = false;
  for (const SelectItem& item : with_body) body_selected_star = body_selected_star || is_star(item);
  std::vector<SelectItem> out;
  for (const SelectItem& item : reading) {
    // If the body itself selected a star, its list does not name all its columns, so the reading
    // star is kept as it is.
    if (is_star(item) && !body_selected_star) {
      out.insert(out.end(), with_body.begin(), with_body.end());
    } else {
      out.push_back(item);
    }
  }
  return out;
}

void contains_subquery(const Expr& expr, bool& found) {
  walk_with(expr, [&](const Expr& e) {
    // A quantified comparison counts only in its subquery form; one over an array does not.
    const auto* q = e.as<Expr::Quantified>();
    if (e.is<Expr::InSubquery>() || e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>() ||
        (q && std::holds_alternative<Expr::Quantified::Subquery>(q->right))) {
      found = true;
      return WalkStep::Stop;
    }
    return WalkStep::Continue;
  });
}

bool contains_subquery(const Expr& expr) {
  bool found = false;
  contains_subquery(expr, found);
  return found;
}

// Upper-cases the name itself, so any spelling may be passed. The argument count takes part:
// MIN(a) is an aggregate, MIN(a, b) is not, and the object forms need exactly two arguments.
bool is_aggregate_function_name(std::string_view name, std::size_t arg_count) {
  const std::string n = upper_ascii(name);
  if (n == "COUNT" || n == "SUM" || n == "AVG" || n == "JSON_AGG" || n == "JSONB_AGG") return true;
  if (n == "MIN" || n == "MAX") return arg_count == 1;
  if (n == "JSON_OBJECT_AGG" || n == "JSONB_OBJECT_AGG") return arg_count == 2;
  return false;
}

// Looks for aggregates at the expression's own query level. Nodes with children on both sides of
// that border are searched by a recursive call on the permitted children, followed by
// SkipChildren.
bool contains_aggregate(const Expr& expr, bool windows_count) {
  bool found = false;
  walk_with(expr, [&](const Expr& e) {
    if (e.is<Expr::CountStar>()) {
      found = true;
    } else if (const auto* f = e.as<Expr::Function>()) {
      if (is_aggregate_function_name(f->name, f->args.size())) {
        found = true;
      } else {
        for (const Expr& arg : f->args) found = found || contains_aggregate(arg, windows_count);
        return found ? WalkStep::Stop : WalkStep::SkipChildren;  // a scalar call's FILTER is not entered
      }
    } else if (e.is<Expr::WindowFunction>()) {
      // With windows_count the window call itself counts. Without it the call is skipped whole, so
      // an aggregate among its arguments is not reported.
      if (windows_count) found = true;
      return found ? WalkStep::Stop : WalkStep::SkipChildren;
    } else if (const auto* in = e.as<Expr::InSubquery>()) {
      // Only the tested expression is searched: SUM(x) IN (SELECT y FROM t) counts, while x IN
      // (SELECT SUM(y) FROM t) does not.
      found = in->expr && contains_aggregate(*in->expr, windows_count);
      return found ? WalkStep::Stop : WalkStep::SkipChildren;
    } else if (e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>()) {
      return WalkStep::SkipChildren;
    } else if (const auto* q = e.as<Expr::Quantified>()) {
      // The left side is searched in both forms, the right side only when it is an array.
      found = q->left && contains_aggregate(*q->left, windows_count);
      if (const auto* arr = std::get_if<Expr::Quantified::Array>(&q->right))
        found = found || (arr->expr && contains_aggregate(*arr->expr, windows_count));
      return found ? WalkStep::Stop : WalkStep::SkipChildren;
    }
    return found ? WalkStep::Stop : WalkStep::Continue;
  });
  return found;
}

}  // namespace orvanta::sql::frontend

namespace orvanta::sql {

// These members forward to the free functions. The frontend:: prefix is needed because inside a
// member the bare name would find the member itself.
void Expr::contains_subquery(bool& found) const { frontend::contains_subquery(*this, found); }
bool Expr::contains_aggregate(bool windows_count) const { return frontend::contains_aggregate(*this, windows_count); }
void Expr::contains_volatile_function(std::optional<std::string>& found) const {
  frontend::contains_volatile_function(*this, found);
}
void Expr::has_qualified_column(bool& found) const { frontend::has_qualified_column(*this, found); }
void Expr::references_only(frontend::ReferencesOnly& context) const { frontend::references_only(*this, context); }
std::optional<DataType> Expr::infer_type() const { return frontend::infer_type(*this); }

}  // namespace orvanta::sql
