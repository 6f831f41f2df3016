/*
 * Finds the SELECTs that read one WITH item by walking the parsed statement depth first, with
 * nothing resolved or run. Bodies and expressions recurse into each other: a body hands its
 * expressions to a visitor, which hands each subquery it recognises back to the same walk. The
 * site passed down the calls says how a SELECT found there runs, while readers and WITH names
 * gather in one result, moved out at the end. That result points into the tree, which must stay
 * alive and in place while it is used.
 */
#include "sql/select/subquery/cte_readers.h"

#include "common/identifier.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/statement.h"
#include "sql/select/subquery/cte_evaluation.h"

namespace orvanta::sql::select {

namespace {

using frontend::CompoundSelect;
using frontend::CteDefinition;
using frontend::JoinClause;
using frontend::QueryBody;
using frontend::SelectItem;
using frontend::SelectQuery;
using frontend::SelectStmt;
using frontend::WalkStep;

class ReaderWalk;

// Hands each subquery of an expression to the walk, which looks into it
// itself; the operands beside a subquery are visited here.
class SubqueryFinder final : public frontend::ExprVisitor {
 public:
  explicit SubqueryFinder(ReaderWalk& walk) : walk_(walk) {}
  WalkStep visit(const Expr& e) override;

 private:
  ReaderWalk& walk_;
};

class ReaderWalk {
 public:
  explicit ReaderWalk(std::string_view item) : item_(item) {}

  // Under a nested WITH RECURSIVE every body of the list counts as Other, even one that never
  // names itself; the main body keeps the caller's site.
  void query(const SelectQuery& q, ReaderSite site) {
    for (const CteDefinition& cte : q.ctes) declare(cte.name);
    for (const CteDefinition& cte : q.ctes) query(cte.body, q.recursive ? ReaderSite::Other : site);
    body(q.body, site);
  }

  void body(const QueryBody& b, ReaderSite site) {
    if (const SelectStmt* s = b.as_select()) return select(*s, site);
    if (const CompoundSelect* c = b.as_compound()) {
      // Both sides keep the site, so SELECT a FROM r UNION SELECT a FROM r yields two readers, and
      // cte_stop_rule accepts exactly one.
      body(*c->left, site);
      body(*c->right, site);
      for (const auto& item : c->order_by) expr(item.expr);
      opt(c->limit);
      opt(c->offset);
      return;
    }
    if (const auto* i = b.as_insert()) {
      if (const auto* v = std::get_if<frontend::InsertSource::Values>(&i->source.source)) {
        for (const auto& row : v->rows)
          for (const Expr& e : row) expr(e);
      } else {
        query(std::get<frontend::InsertSource::Select>(i->source.source).query, site);
      }
      if (i->on_conflict) {
        if (const auto* u = std::get_if<frontend::ConflictAction::DoUpdate>(&i->on_conflict->action.action)) {
          for (const auto& a : u->assignments) expr(a.second);
          opt(u->where_clause);
        }
      }
      returning(i->returning);
      return;
    }
    if (const auto* u = b.as_update()) {
      for (const auto& a : u->assignments) expr(a.second);
      opt(u->where_clause);
      returning(u->returning);
      return;
    }
    if (const auto* d = b.as_delete()) {
      opt(d->where_clause);
      returning(d->returning);
    }
  }

  void select(const SelectStmt& s, ReaderSite site) {
    bool names = s.from && !s.from_subquery && eq_ignore_ascii_case(*s.from, item_);
    if (s.from_subquery) query(*s.from_subquery->query, s.from_subquery->lateral ? ReaderSite::Other : site);
    if (s.from_args) list(*s.from_args);
    if (s.from_json_table) expr(s.from_json_table->source);
    items(s.columns);
    for (const JoinClause& j : s.joins) {
      if (j.subquery) {
        query(*j.subquery->query, j.subquery->lateral ? ReaderSite::Other : site);
      } else if (eq_ignore_ascii_case(j.table.name, item_)) {
        names = true;
      }
      if (j.table.args) list(*j.table.args);
      opt(j.on_clause);
    }
    opt(s.where_clause);
    for (const auto& item : s.order_by) expr(item.expr);
    opt(s.limit);
    opt(s.offset);
    list(s.group_by);
    opt(s.having);
    // One entry per SELECT however often it names the item: FROM r JOIN r AS b adds one, and
    // streaming_sources detects the second mention through item_read. Nested readers are pushed
    // before the SELECT around them.
    if (names) out_.readers.push_back({&s, site});
  }

  CteReaders take() { return std::move(out_); }

 private:
  friend class SubqueryFinder;

  void declare(const std::string& name) {
    // Scopes are not tracked: reads under the inner declaration are still recorded as readers of
    // the item, so a caller must test this flag before using the list.
    if (eq_ignore_ascii_case(name, item_)) out_.shadowed = true;
    out_.with_names.insert(ascii_lowercase(name).to_string());
  }

  // The subqueries of `e`, each a reader site of its own.
  void expr(const Expr& e) {
    SubqueryFinder finder(*this);
    frontend::walk(e, finder);
  }
  void opt(const std::optional<Expr>& e) {
    if (e) expr(*e);
  }
  void list(const std::vector<Expr>& es) {
    for (const Expr& e : es) expr(e);
  }
  void items(const std::vector<SelectItem>& is) {
    for (const SelectItem& item : is)
      if (const auto* e = item.expression()) expr(e->expr);
  }
  void returning(const std::optional<std::vector<SelectItem>>& r) {
    if (r) items(*r);
  }

  std::string_view item_;
  CteReaders out_;
};

WalkStep SubqueryFinder::visit(const Expr& e) {
  const SelectStmt* sub = nullptr;
  const Expr* operand = nullptr;
  if (const auto* in = e.as<Expr::InSubquery>()) {
    sub = in->subquery.get();
    operand = in->expr.get();
  } else if (const auto* ex = e.as<Expr::Exists>()) {
    sub = ex->subquery.get();
  } else if (const auto* sc = e.as<Expr::ScalarSubquery>()) {
    sub = sc->subquery.get();
  } else if (const auto* q = e.as<Expr::Quantified>()) {
    const auto* s = std::get_if<Expr::Quantified::Subquery>(&q->right);
    // A right side that is no subquery has its operands visited by the ordinary walk.
    if (s == nullptr) return WalkStep::Continue;
    sub = s->query.get();
    operand = q->left.get();
  } else {
    return WalkStep::Continue;
  }
  // SkipChildren keeps the walker out of the operand, so without this call a reader inside the
  // left side of IN would be missed.
  if (operand != nullptr) walk_.expr(*operand);
  if (sub != nullptr) walk_.select(*sub, ReaderSite::Expression);
  return WalkStep::SkipChildren;
}

}  // namespace

CteReaders find_cte_readers(const SelectQuery& query, std::size_t item) {
  const std::string& name = query.ctes[item].name;
  ReaderWalk walk(name);
  // A later item that names itself runs its term once per round.
  for (std::size_t k = item + 1; k < query.ctes.size(); ++k) {
    const CteDefinition& later = query.ctes[k];
    // In WITH RECURSIVE r AS (...), a AS (SELECT x FROM r LIMIT 5), a does not name itself, so its
    // read of r stays Once.
    const bool rounds = query.recursive && references_name(later.body.body, later.name);
    walk.query(later.body, rounds ? ReaderSite::Other : ReaderSite::Once);
  }
  // Calling query() here would declare the item's own name and set shadowed every time.
  walk.body(query.body, ReaderSite::Once);
  CteReaders readers = walk.take();
  // Adds the names of the outer list, earlier items included, without touching shadowed.
  for (const CteDefinition& cte : query.ctes) readers.with_names.insert(ascii_lowercase(cte.name).to_string());
  return readers;
}

}  // namespace orvanta::sql::select
