/*
 * Replaces subqueries by working on a copy of the expression or SELECT: rewrite_in_place walks
 * down to a node that owns a subquery, passes the inner SELECT to the callback and overwrites the
 * node with the rows folded into a literal, a set or an array. The inner SELECT is handed over
 * whole, so subqueries nested in it are the callback's concern. When the callback declines, the
 * walk still goes through the operand beside the subquery. The first error ends the walk, and the
 * half-rewritten copy is dropped with it.
 */
#include "sql/select/subquery/subquery_rewrite.h"

#include <utility>

#include "sql/frontend/expr_rewrite.h"
#include "sql/frontend/expr_walk.h"
#include "sql/select/aggregate/group_fold.h"

namespace orvanta::sql::select {

namespace {

using frontend::SelectStmt;
using Unit = Result<void, SqlError>;

// Counts the declared columns, not the rows, so a two-column subquery is an error even when it
// returns no row.
Unit single_column(const NamedRelation& r) {
  if (r.columns.size() != 1) return std::unexpected(SqlError(SqlError::SubqueryMultipleColumns{}));
  return {};
}

Collation first_collation(const NamedRelation& r) {
  return r.collations.empty() ? Collation::Binary : r.collations.front();
}

// The InSet family bit of a member's type (DATE 1, TIME 2, TIMESTAMP 4,
// INTERVAL 8, TEXT 16, INTEGER 32; other types add none).
std::uint8_t family_bit(TypeTag t) {
  switch (t) {
    case TypeTag::Date: return 1;
    case TypeTag::Time: return 2;
    case TypeTag::Timestamp: return 4;
    case TypeTag::Interval: return 8;
    case TypeTag::Text: return 16;
    case TypeTag::Integer: return 32;
    default: return 0;
  }
}

// NULL rows set has_null and are not inserted; families and values cover the others. Rows 1, NULL
// and 'a' give the values 1 and 'a', has_null true and the bits 32 | 16 = 48.
Expr in_set_of(Expr tested, NamedRelation result, bool negated) {
  Expr::InSet set;
  set.expr = frontend::boxed(std::move(tested));
  set.negated = negated;
  set.collation = first_collation(result);
  for (Row& row : result.rows) {
    if (row.empty() || row[0].is_null()) {
      set.has_null = true;
      continue;
    }
    // The tag must be read before the next line moves the value out.
    set.families.bits |= family_bit(row[0].tag());
    set.values.insert(std::move(row[0]));
  }
  return set;
}

// The set in_set_of builds is the same without the rows whose value has the
// type of an earlier row's and equals it, unless ORDER BY, LIMIT or OFFSET
// decide which rows come. Only the join roads, whose rows outnumber their
// tables', drop them.
bool read_as_members(const SelectStmt& sub) {
  return !sub.joins.empty() && !sub.distinct && sub.order_by.empty() && !sub.limit && !sub.offset;
}

// The query's result, read as the members of a set where that may drop rows.
Result<std::optional<NamedRelation>, SqlError> run_for_members(const SelectStmt& sub, const ExprRewriteFn& rewrite) {
  if (!read_as_members(sub)) return rewrite(sub);
  // The flag goes on a copy, so a declined subquery stays in the tree unmarked.
  SelectStmt members = sub;
  members.members_only = true;
  return rewrite(members);
}

// `x = ANY (q)` is `x IN (q)` and `x <> ALL (q)` is `x NOT IN (q)`, NULLs
// included: the set answers them with one probe where the array road
// compares x with every row.
bool is_membership(const Expr::Quantified& q) {
  if (!row_folding_enabled()) return false;
  // The mixed pairs stay out because they mean something else: 1 <> ANY of the rows 1 and 2 is
  // true through the 2, while 1 NOT IN the same rows is false.
  return (q.op == frontend::BinaryOperator::Eq && q.quantifier == frontend::Quantifier::Any) ||
         (q.op == frontend::BinaryOperator::NotEq && q.quantifier == frontend::Quantifier::All);
}

Expr array_of(NamedRelation result) {
  std::vector<Value> values;
  values.reserve(result.rows.size());
  for (Row& row : result.rows) values.push_back(row.empty() ? Value() : std::move(row[0]));
  return Expr::BoundColumn{Value::array(std::move(values)), first_collation(result)};
}

Unit rewrite_in_place(Expr& e, const ExprRewriteFn& rewrite) {
  if (auto* s = e.as<Expr::ScalarSubquery>()) {
    std::optional<NamedRelation> r = ORV_TRY(rewrite(*s->subquery));
    if (!r) return {};
    ORV_CHECK(single_column(*r));
    if (r->rows.size() > 1) return std::unexpected(SqlError(SqlError::SubqueryMultipleRows{}));
    e = frontend::make_literal(r->rows.empty() ? Value() : std::move(r->rows[0][0]));
    return {};
  }
  if (auto* x = e.as<Expr::Exists>()) {
    SelectStmt probe = *x->subquery;
    probe.exists_only = true;
    std::optional<NamedRelation> r = ORV_TRY(rewrite(probe));
    if (!r) return {};
    // True when emptiness and negation agree: with rows, EXISTS gives false == false, so true, and
    // NOT EXISTS gives false == true, so false.
    e = frontend::make_literal(Value::boolean(r->rows.empty() == x->negated));
    return {};
  }
  if (auto* in = e.as<Expr::InSubquery>()) {
    // The tested side goes first, so its own subqueries are replaced even if this IN is declined
    // below.
    ORV_CHECK(rewrite_in_place(*in->expr, rewrite));
    std::optional<NamedRelation> r = ORV_TRY(run_for_members(*in->subquery, rewrite));
    if (!r) return {};
    ORV_CHECK(single_column(*r));
    e = in_set_of(std::move(*in->expr), std::move(*r), in->negated);
    return {};
  }
  if (auto* q = e.as<Expr::Quantified>()) {
    auto* sub = std::get_if<Expr::Quantified::Subquery>(&q->right);
    if (sub != nullptr && is_membership(*q)) {
      std::optional<NamedRelation> r = ORV_TRY(run_for_members(*sub->query, rewrite));
      // Comes before the decline test for the same reason as in IN.
      ORV_CHECK(rewrite_in_place(*q->left, rewrite));
      if (!r) return {};
      ORV_CHECK(single_column(*r));
      // is_membership lets ALL through only with <>, so ALL alone marks the set as negated.
      e = in_set_of(std::move(*q->left), std::move(*r), q->quantifier == frontend::Quantifier::All);
      return {};
    }
    if (sub != nullptr) {
      std::optional<NamedRelation> r = ORV_TRY(rewrite(*sub->query));
      if (r) {
        ORV_CHECK(single_column(*r));
        q->right = Expr::Quantified::Array{frontend::boxed(array_of(std::move(*r)))};
      }
    } else {
      ORV_CHECK(rewrite_in_place(*std::get<Expr::Quantified::Array>(q->right).expr, rewrite));
    }
    return rewrite_in_place(*q->left, rewrite);
  }
  if (e.is<Expr::WindowFunction>() || e.is<Expr::ArrayLiteral>()) return {};
  return frontend::rewrite_children(
      e, [&](Expr& child) { return rewrite_in_place(child, rewrite); }, [](SelectStmt&) -> Unit { return {}; },
      [](frontend::WindowSpec&) -> Unit { return {}; });
}

Unit rewrite_optional(std::optional<Expr>& e, const ExprRewriteFn& rewrite) {
  return e ? rewrite_in_place(*e, rewrite) : Unit{};
}

}  // namespace

Result<Expr, SqlError> rewrite_expr(const Expr& expr, const ExprRewriteFn& rewrite) {
  Expr out = expr.clone();
  ORV_CHECK(rewrite_in_place(out, rewrite));
  return out;
}

// The callback runs in this clause order, so with several failing subqueries the one in WHERE is
// reported before one in the select list.
Result<SelectStmt, SqlError> rewrite_select_subqueries(const SelectStmt& select, const ExprRewriteFn& rewrite) {
  SelectStmt out = select;
  ORV_CHECK(rewrite_optional(out.where_clause, rewrite));
  ORV_CHECK(rewrite_optional(out.having, rewrite));
  for (frontend::SelectItem& item : out.columns) {
    frontend::SelectItem::Expression* e = item.expression();
    if (e == nullptr || !frontend::contains_subquery(e->expr)) continue;
    // Fixes the name while the original expression is still there; after the rewrite the subquery
    // it came from is gone.
    frontend::keep_output_name(*e);
    ORV_CHECK(rewrite_in_place(e->expr, rewrite));
  }
  for (frontend::OrderByItem& item : out.order_by) ORV_CHECK(rewrite_in_place(item.expr, rewrite));
  for (frontend::JoinClause& join : out.joins) ORV_CHECK(rewrite_optional(join.on_clause, rewrite));
  for (Expr& g : out.group_by) ORV_CHECK(rewrite_in_place(g, rewrite));
  ORV_CHECK(rewrite_optional(out.limit, rewrite));
  ORV_CHECK(rewrite_optional(out.offset, rewrite));
  return out;
}

bool expr_has_lazy_subquery(const Expr& expr) {
  struct Finder final : frontend::ExprVisitor {
    bool found = false;
    frontend::WalkStep visit(const Expr& e) override {
      // A hit is never recomputed, so a later CASE or COALESCE without a subquery cannot clear it.
      if (!found && (e.is<Expr::Case>() || e.is<Expr::Coalesce>())) found = frontend::contains_subquery(e);
      return found ? frontend::WalkStep::Stop : frontend::WalkStep::Continue;
    }
  } finder;
  frontend::walk(expr, finder);
  return finder.found;
}

std::optional<Expr> conjoin(std::vector<Expr> conditions) {
  // Conditions a, b, c become (a AND b) AND c; a single one comes back as it is.
  if (conditions.empty()) return std::nullopt;
  Expr out = std::move(conditions[0]);
  for (std::size_t i = 1; i < conditions.size(); ++i) {
    out = frontend::make_binary(std::move(out), frontend::BinaryOperator::And, std::move(conditions[i]));
  }
  return out;
}

}  // namespace orvanta::sql::select
