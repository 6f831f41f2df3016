// The qualified-reference check over lowered statements. Recursion follows the
// tree's height, which the parser's cap bounds.
#include "sql/frontend/pseudo_rows.h"

#include <algorithm>

#include "sql/frontend/expr_rewrite.h"
#include "sql/frontend/lowering_support.h"
#include "sql/frontend/parse_sql.h"

namespace orvanta::sql::frontend {
namespace {

using Unit = Result<void, SqlError>;

// Pushes a scope for the guard's lifetime, so every path pops it.
class ScopeGuard {
 public:
  ScopeGuard(QualifierScopes& s, std::vector<ScopeEntry> entries) : s_(s) { s_.scopes.push_back(std::move(entries)); }
  ~ScopeGuard() { s_.scopes.pop_back(); }
  ScopeGuard(const ScopeGuard&) = delete;
  // A copy would pop a second scope when it was destroyed, so the stack would lose one that is
  // still in use.
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  QualifierScopes& s_;
};

// Walks a lowered statement and edits its qualified references in place. All methods share one
// QualifierScopes: select and the DML methods push what they make visible, and qualified() reads
// it. The first error ends the walk, so references visited earlier stay rewritten.
class Resolver {
 public:
  explicit Resolver(QualifierScopes& s) : s_(s) {}

  Unit statement(Statement& st);
  Unit query(SelectQuery& q);
  Unit body(QueryBody& b);
  Unit select(SelectStmt& s);
  Unit expr(Expr& e);
  Unit exprs(std::vector<Expr>& list);
  Unit items(std::vector<SelectItem>& list);
  Unit returning(std::optional<std::vector<SelectItem>>& list);
  Unit insert(InsertStmt& s);
  Unit update(UpdateStmt& s);
  Unit remove(DeleteStmt& s);

 private:
  Unit qualified(Expr::QualifiedColumn& c);
  Unit window(WindowSpec& spec);
  Unit frame_bound(FrameBound& bound) { return bound.offset ? expr(*bound.offset) : Unit{}; }
  Unit optional(std::optional<Expr>& e) { return e ? expr(*e) : Unit{}; }

  QualifierScopes& s_;
};

Unit Resolver::qualified(Expr::QualifiedColumn& c) {
  const std::string lq = lower_ascii(c.table);
  const ScopeEntry* match = nullptr;
  bool ambiguous = false;
  // Scopes are searched from the innermost outwards and the search ends at the first one with a
  // match, so an inner item hides an outer one of the same name. Within a scope the loop runs on
  // after a match to detect a second: with FROM s.t JOIN u.t, t.x is ambiguous while s.t.x matches
  // one entry.
  for (auto scope = s_.scopes.rbegin(); scope != s_.scopes.rend() && !match; ++scope) {
    for (const ScopeEntry& entry : *scope) {
      if (std::find(entry.qualifiers.begin(), entry.qualifiers.end(), lq) == entry.qualifiers.end()) continue;
      if (match) ambiguous = true;
      else match = &entry;
    }
  }
  if (match && !ambiguous) {
    // With FROM s.T, the reference T.x is looked up as "t", matches the entry's short form and
    // becomes s.t.x.
    if (match->canonical != c.table) c.table = match->canonical;
    return {};
  }
  if (s_.allow_unresolved) return {};
  const std::string text = c.table + "." + c.column;
  if (ambiguous) return std::unexpected(SqlError(SqlError::AmbiguousColumn{text}));
  // Consulted only after the scopes, so a FROM item that is itself called old or new takes
  // precedence. The reference keeps its written case.
  if (std::find(s_.pseudo_qualifiers.begin(), s_.pseudo_qualifiers.end(), lq) != s_.pseudo_qualifiers.end())
    return {};
  return std::unexpected(SqlError(SqlError::ColumnNotFound{text}));
}

Unit Resolver::window(WindowSpec& spec) {
  ORV_CHECK(exprs(spec.partition_by));
  for (OrderByItem& item : spec.order_by) ORV_CHECK(expr(item.expr));
  if (spec.frame) {
    ORV_CHECK(frame_bound(spec.frame->start));
    ORV_CHECK(frame_bound(spec.frame->end));
  }
  return {};
}

Unit Resolver::exprs(std::vector<Expr>& list) {
  for (Expr& e : list) ORV_CHECK(expr(e));
  return {};
}

Unit Resolver::expr(Expr& e) {
  if (auto* c = e.as<Expr::QualifiedColumn>()) return qualified(*c);
  // The callbacks run with the current scopes still pushed, which lets a correlated subquery
  // resolve references to the queries around it.
  return rewrite_children(
      e, [&](Expr& x) { return expr(x); }, [&](SelectStmt& sub) { return select(sub); },
      [&](WindowSpec& spec) { return window(spec); });
}

// The output name of an item without alias stays what was written, even when
// its qualifier is rewritten.
Unit Resolver::items(std::vector<SelectItem>& list) {
  return rewrite_items(list, [&](Expr& x) { return expr(x); });
}

Unit Resolver::returning(std::optional<std::vector<SelectItem>>& list) {
  if (!list) return {};
  std::vector<std::string> saved = std::exchange(s_.pseudo_qualifiers, {"old", "new"});
  // The result is held rather than returned at once on error, so that the saved list is put back
  // on failure too.
  Unit result = items(*list);
  s_.pseudo_qualifiers = std::move(saved);
  return result;
}

Unit Resolver::query(SelectQuery& q) {
  // WITH bodies are resolved before the main body pushes its scope, so they see the enclosing
  // scopes but none of its FROM items.
  for (CteDefinition& cte : q.ctes) ORV_CHECK(query(cte.body));
  return body(q.body);
}

Unit Resolver::body(QueryBody& b) {
  if (SelectStmt* s = b.as_select()) return select(*s);
  if (CompoundSelect* c = b.as_compound()) {
    // The set operation's own ORDER BY, LIMIT and OFFSET name output columns.
    ORV_CHECK(body(*c->left));
    return body(*c->right);
  }
  if (InsertStmt* s = b.as_insert()) return insert(*s);
  if (UpdateStmt* s = b.as_update()) return update(*s);
  if (DeleteStmt* s = b.as_delete()) return remove(*s);
  return {};
}

Unit Resolver::select(SelectStmt& s) {
  // The first FROM item's own sources are resolved before this SELECT has a scope; they can refer
  // only to enclosing queries.
  if (s.from_subquery) ORV_CHECK(query(*s.from_subquery->query));
  if (s.from_args) ORV_CHECK(exprs(*s.from_args));
  if (s.from_json_table) ORV_CHECK(expr(s.from_json_table->source));
  std::vector<ScopeEntry> entries;
  if (s.from && !s.from->empty()) entries.push_back(ScopeEntry::make(*s.from, s.from_alias));
  // The entries grow in FROM order, and each join is added after its own source is resolved. In
  // FROM a JOIN LATERAL (...) b JOIN c, the lateral query sees a, but neither b nor c.
  for (JoinClause& join : s.joins) {
    if (!join.subquery && join.table.args) {
      // Table-function arguments see the FROM items before them.
      for (Expr& arg : *join.table.args) {
        ScopeGuard earlier(s_, entries);
        ORV_CHECK(expr(arg));
      }
    } else if (join.subquery && join.subquery->lateral) {
      // The guard receives a copy, because the list is still extended after this join.
      ScopeGuard earlier(s_, entries);
      ORV_CHECK(query(*join.subquery->query));
    } else if (join.subquery) {
      // Without LATERAL no scope is pushed, so a reference to a sibling FROM item does not find it
      // here.
      ORV_CHECK(query(*join.subquery->query));
    }
    entries.push_back(ScopeEntry::make(join.table.name, join.table.alias));
  }
  // Stays pushed until the function returns, covering every clause below. Without FROM it is empty
  // and lookups pass on to the outer scopes.
  ScopeGuard scope(s_, std::move(entries));
  // Every FROM item is visible to every ON clause.
  for (JoinClause& join : s.joins) ORV_CHECK(optional(join.on_clause));
  ORV_CHECK(items(s.columns));
  ORV_CHECK(optional(s.where_clause));
  ORV_CHECK(exprs(s.group_by));
  ORV_CHECK(optional(s.having));
  for (OrderByItem& item : s.order_by) ORV_CHECK(expr(item.expr));
  ORV_CHECK(optional(s.limit));
  return optional(s.offset);
}

Unit Resolver::insert(InsertStmt& s) {
  if (auto* values = std::get_if<InsertSource::Values>(&s.source.source)) {
    for (std::vector<Expr>& row : values->rows) ORV_CHECK(exprs(row));
  } else {
    // The source, rows or query, is resolved before the target is in scope, so it cannot name the
    // target through this statement.
    ORV_CHECK(query(std::get<InsertSource::Select>(s.source.source).query));
  }
  if (s.on_conflict) {
    if (auto* update = std::get_if<ConflictAction::DoUpdate>(&s.on_conflict->action.action)) {
      // This scope ends with the block, which keeps excluded out of RETURNING below.
      ScopeGuard target(s_, {ScopeEntry::make(s.table, std::nullopt), ScopeEntry::make("excluded", std::nullopt)});
      for (Assignment& a : update->assignments) ORV_CHECK(expr(a.second));
      ORV_CHECK(optional(update->where_clause));
    }
  }
  ScopeGuard target(s_, {ScopeEntry::make(s.table, std::nullopt)});
  return returning(s.returning);
}

Unit Resolver::update(UpdateStmt& s) {
  ScopeGuard target(s_, {ScopeEntry::make(s.table, std::nullopt)});
  for (Assignment& a : s.assignments) ORV_CHECK(expr(a.second));
  ORV_CHECK(optional(s.where_clause));
  return returning(s.returning);
}

Unit Resolver::remove(DeleteStmt& s) {
  ScopeGuard target(s_, {ScopeEntry::make(s.table, std::nullopt)});
  ORV_CHECK(optional(s.where_clause));
  return returning(s.returning);
}

Unit Resolver::statement(Statement& st) {
  if (auto* explain = std::get_if<Statement::Explain>(&st.node)) return statement(*explain->inner);
  if (auto* view = st.as<CreateViewStmt>()) {
    if (s_.allow_unresolved) return {};
    // Only the outcome of this strict parse matters: the parsed body is dropped and the view's
    // text stays unchanged.
    Result<Statement, SqlError> body = parse_statement(view->sql, /*allow_unresolved=*/false);
    if (!body) return std::unexpected(std::move(body).error());
    return {};
  }
  if (auto* matview = st.as<CreateMatviewStmt>()) return query(matview->select_parsed);
  if (auto* trigger = st.as<CreateTriggerStmt>()) {
    // In force for WHEN and the body statements alike: NEW.price is looked up as "new" and, if no
    // FROM item has that name, is accepted as written.
    s_.pseudo_qualifiers = {"old", "new"};
    if (trigger->when_expr) ORV_CHECK(expr(*trigger->when_expr));
    for (Statement& inner : trigger->body) ORV_CHECK(statement(inner));
    return {};
  }
  if (auto* q = st.as<SelectQuery>()) return query(*q);
  if (auto* s = st.as<InsertStmt>()) return insert(*s);
  if (auto* s = st.as<UpdateStmt>()) return update(*s);
  if (auto* s = st.as<DeleteStmt>()) return remove(*s);
  // Other kinds, such as CREATE TABLE or CREATE INDEX, succeed without their expressions being
  // visited.
  return {};
}

}  // namespace

// For orders AS O the entry answers to "o" alone, so orders.x no longer matches it.
ScopeEntry ScopeEntry::make(std::string_view name, const std::optional<std::string>& alias) {
  ScopeEntry out;
  out.canonical = lower_ascii(alias ? std::string_view(*alias) : name);
  out.qualifiers.push_back(out.canonical);
  // Only the last part is added: a.b.c answers to "a.b.c" and "c", not to "b.c".
  if (const std::size_t dot = out.canonical.rfind('.'); dot != std::string::npos)
    out.qualifiers.push_back(out.canonical.substr(dot + 1));
  return out;
}

// The caller's scopes serve as the working stack. Each push is paired with a pop, so their depth
// is the same afterwards, also on error.
Result<void, SqlError> rewrite_pseudo_rows(QualifierScopes& scopes, Statement& statement) {
  return Resolver(scopes).statement(statement);
}

}  // namespace orvanta::sql::frontend
