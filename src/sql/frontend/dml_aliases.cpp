// Target-alias rewriting. Recursion follows the tree's height, which the
// parser's cap bounds.
#include "sql/frontend/dml_aliases.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "sql/frontend/expr_rewrite.h"
#include "sql/frontend/lowering_support.h"

namespace orvanta::sql::frontend {
namespace {

using Unit = Result<void, SqlError>;

// The mode decides how qualifiers resolve and what is refused: InsertSource renames no source and
// does not resolve the target alias, Returning and OnConflictUpdate refuse subqueries, and
// OnConflictUpdate also lets excluded through.
enum class Mode : std::uint8_t { Ordinary, Returning, OnConflictUpdate, InsertSource };

// Rewrites expressions in place while keeping a stack of the FROM sources open around the current
// node; recursion runs from expr through subquery and select back to expr. One object serves all
// clauses of a statement, with set_mode called between them, so generated names stay unique across
// the statement.
class DmlAliasScope {
 public:
  DmlAliasScope(std::string table, const std::string& alias, Mode mode)
      : visible_(lower_ascii(alias)), table_(std::move(table)), mode_(mode) {
    used_names_.insert(visible_);
    used_names_.insert(lower_ascii(table_));
  }

  void set_mode(Mode mode) { mode_ = mode; }
  Unit expr(Expr& e);
  Unit optional(std::optional<Expr>& e) { return e ? expr(*e) : Unit{}; }
  Unit items(std::vector<SelectItem>& list);
  Unit query(SelectQuery& q);
  Unit body(QueryBody& b);

 private:
  using SourceMap = std::map<std::string, std::string>;

  Unit qualified(Expr& e, const Expr::QualifiedColumn& c);
  Unit subquery(SelectStmt& s);
  Unit select(SelectStmt& s);
  Unit derived(DerivedTable& d);
  Result<std::string, SqlError> declare_source(const std::string& name);
  Unit exprs(std::vector<Expr>& list) {
    for (Expr& e : list) ORV_CHECK(expr(e));
    return {};
  }
  Unit window(WindowSpec& spec);

  // Held in lower case, while table_ keeps the spelling it was given and is lowered at each
  // comparison with a source name.
  std::string visible_;
  std::string table_;
  Mode mode_;
  // The innermost SELECT is last. Each map leads from a lower-cased source name to its name in the
  // rewritten tree, which is the same name when nothing was renamed.
  std::vector<SourceMap> inner_sources_;
  // Only grows, so a name already recorded is never generated again.
  std::set<std::string> used_names_;
  std::set<std::string> synthetic_names_;
  unsigned next_scope_number_ = 0;
};

// Searches the open SELECT scopes from the inside out before trying the target, so a subquery
// source with the alias's name shadows it.
Unit DmlAliasScope::qualified(Expr& e, const Expr::QualifiedColumn& c) {
  const std::string lq = lower_ascii(c.table);
  for (auto map = inner_sources_.rbegin(); map != inner_sources_.rend(); ++map) {
    if (const auto found = map->find(lq); found != map->end()) {
      e.as<Expr::QualifiedColumn>()->table = found->second;
      return {};
    }
  }
  const std::string text = c.table + "." + c.column;
  // The alias hides the table name: under UPDATE t AS a, a top-level a.x resolves here, while t.x
  // ends in ColumnNotFound.
  if (lq == visible_ && mode_ != Mode::InsertSource) {
    if (mode_ == Mode::OnConflictUpdate && visible_ == "excluded")
      return std::unexpected(SqlError(SqlError::AmbiguousColumn{text}));
    // With a SELECT open, a bare column could bind to one of its own sources, so the table name
    // stays as qualifier.
    if (!inner_sources_.empty()) {
      e.as<Expr::QualifiedColumn>()->table = lower_ascii(table_);
    } else {
      // Copied out first because c refers into e.node, which the assignment replaces.
      std::string column = c.column;
      e.node = Expr::Column{std::move(column)};
    }
    return {};
  }
  // Other qualifiers in an INSERT source stay as written. The alias itself goes on to
  // ColumnNotFound, unless it is old or new.
  if (lq != visible_ && mode_ == Mode::InsertSource) return {};
  if (lq == "old" || lq == "new") return {};
  if (lq == "excluded" && mode_ == Mode::OnConflictUpdate) return {};
  return std::unexpected(SqlError(SqlError::ColumnNotFound{text}));
}

// Reached from expressions only; derived tables and an INSERT's source query enter through query
// and skip this mode test.
Unit DmlAliasScope::subquery(SelectStmt& s) {
  if (mode_ == Mode::Returning || mode_ == Mode::OnConflictUpdate)
    return std::unexpected(unsupported("subqueries in RETURNING or ON CONFLICT expressions"));
  return select(s);
}

Unit DmlAliasScope::window(WindowSpec& spec) {
  ORV_CHECK(exprs(spec.partition_by));
  for (OrderByItem& item : spec.order_by) ORV_CHECK(expr(item.expr));
  if (spec.frame) {
    if (spec.frame->start.offset) ORV_CHECK(expr(*spec.frame->start.offset));
    if (spec.frame->end.offset) ORV_CHECK(expr(*spec.frame->end.offset));
  }
  return {};
}

Unit DmlAliasScope::expr(Expr& e) {
  if (const auto* c = e.as<Expr::QualifiedColumn>()) return qualified(e, *c);
  return rewrite_children(
      e, [&](Expr& x) { return expr(x); }, [&](SelectStmt& sub) { return subquery(sub); },
      [&](WindowSpec& spec) { return window(spec); });
}

// An item without alias keeps its written output name when rewritten.
Unit DmlAliasScope::items(std::vector<SelectItem>& list) {
  return rewrite_items(list, [&](Expr& x) { return expr(x); });
}

// Records a source in the innermost scope and returns the name to use. For UPDATE t AS a with a
// subquery FROM t WHERE t.id = a.id, the inner t becomes __orvanta_dml_scope_0, so the condition
// reads __orvanta_dml_scope_0.id = t.id and the two rows stay distinct.
Result<std::string, SqlError> DmlAliasScope::declare_source(const std::string& name) {
  const std::string n = lower_ascii(name);
  SourceMap& map = inner_sources_.back();
  if (map.contains(n)) return std::unexpected(unsupported("duplicate source qualifier '" + n + "'"));
  const bool rename = mode_ != Mode::InsertSource &&
                      ((n == lower_ascii(table_) && visible_ != table_) || n == "old" || n == "new" ||
                       n == "excluded" || synthetic_names_.contains(n));
  if (!rename) {
    map[n] = n;
    return n;
  }
  std::string synthetic;
  // If __orvanta_dml_scope_0 is already recorded, the loop moves on to 1. A source met later under
  // a generated name is itself renamed, through synthetic_names_.
  do {
    synthetic = "__orvanta_dml_scope_" + std::to_string(next_scope_number_++);
  } while (used_names_.contains(synthetic));
  used_names_.insert(synthetic);
  synthetic_names_.insert(synthetic);
  map[n] = synthetic;
  return synthetic;
}

// A non-lateral derived table cannot see the sources of its own SELECT.
Unit DmlAliasScope::derived(DerivedTable& d) {
  // Only the innermost scope is taken away; enclosing ones stay visible. It is put back before
  // returning, even when the query fails.
  std::optional<SourceMap> hidden;
  if (!d.lateral && !inner_sources_.empty()) {
    hidden = std::move(inner_sources_.back());
    inner_sources_.pop_back();
  }
  Unit result = query(*d.query);
  if (hidden) inner_sources_.push_back(std::move(*hidden));
  return result;
}

Unit DmlAliasScope::query(SelectQuery& q) {
  // CTE bodies run before the main body opens its scope, so they cannot resolve its sources.
  for (CteDefinition& cte : q.ctes) ORV_CHECK(query(cte.body));
  return body(q.body);
}

Unit DmlAliasScope::body(QueryBody& b) {
  if (SelectStmt* s = b.as_select()) return select(*s);
  if (CompoundSelect* c = b.as_compound()) {
    ORV_CHECK(body(*c->left));
    ORV_CHECK(body(*c->right));
    for (OrderByItem& item : c->order_by) ORV_CHECK(expr(item.expr));
    ORV_CHECK(optional(c->limit));
    return optional(c->offset);
  }
  if (mode_ == Mode::InsertSource) return {};
  return std::unexpected(unsupported("DML source inside a target-alias expression"));
}

Unit DmlAliasScope::select(SelectStmt& s) {
  // Names of this SELECT's sources are recorded before any is declared, so a name generated for
  // the first cannot equal one written further along.
  if (s.from_alias) used_names_.insert(lower_ascii(*s.from_alias));
  else if (s.from) used_names_.insert(lower_ascii(*s.from));
  else if (s.from_subquery) used_names_.insert(lower_ascii(s.from_subquery->alias));
  for (const JoinClause& j : s.joins) used_names_.insert(lower_ascii(j.table.alias ? *j.table.alias : j.table.name));
  inner_sources_.emplace_back();

  if (s.from_subquery) {
    // The derived table is rewritten before its alias is declared, so it cannot resolve a
    // reference to itself.
    ORV_CHECK(derived(*s.from_subquery));
    std::string name = ORV_TRY(declare_source(s.from_subquery->alias));
    if (s.from) s.from = name;
    if (s.from_alias) s.from_alias = name;
    s.from_subquery->alias = std::move(name);
  } else if (s.from) {
    if (s.from_args) ORV_CHECK(exprs(*s.from_args));
    if (s.from_json_table) ORV_CHECK(expr(s.from_json_table->source));
    const std::string visible = s.from_alias ? *s.from_alias : *s.from;
    std::string name = ORV_TRY(declare_source(visible));
    // A source that was not renamed keeps its written spelling and gains no alias.
    if (name != lower_ascii(visible)) s.from_alias = std::move(name);
  }
  // Joins are declared in written order, so an ON clause resolves its own source and those to its
  // left, but not later ones.
  for (JoinClause& join : s.joins) {
    if (join.subquery) {
      ORV_CHECK(derived(*join.subquery));
      std::string name = ORV_TRY(declare_source(join.subquery->alias));
      join.table.name = name;
      if (join.table.alias) join.table.alias = name;
      join.subquery->alias = std::move(name);
    } else {
      if (join.table.args) ORV_CHECK(exprs(*join.table.args));
      const std::string visible = join.table.alias ? *join.table.alias : join.table.name;
      std::string name = ORV_TRY(declare_source(visible));
      if (name != lower_ascii(visible)) join.table.alias = std::move(name);
    }
    ORV_CHECK(optional(join.on_clause));
  }
  if (!s.joins.empty()) {
    bool star = false;
    for (const SelectItem& item : s.columns) star = star || std::holds_alternative<SelectItem::AllColumns>(item.item);
    bool renamed = false;
    // An unrenamed source maps to itself, so a differing pair reveals a rename. A single renamed
    // source under a wildcard is accepted, because this block needs a join.
    for (const auto& [key, value] : inner_sources_.back()) renamed = renamed || key != value;
    if (star && renamed)
      return std::unexpected(
          unsupported("joined wildcard projection whose source qualifier captures a DML target alias"));
  }
  // The select list waits until FROM and the joins have filled the scope, though it is written
  // before them.
  ORV_CHECK(items(s.columns));
  ORV_CHECK(optional(s.where_clause));
  ORV_CHECK(optional(s.limit));
  ORV_CHECK(optional(s.offset));
  ORV_CHECK(optional(s.having));
  ORV_CHECK(exprs(s.group_by));
  for (OrderByItem& item : s.order_by) ORV_CHECK(expr(item.expr));
  inner_sources_.pop_back();
  return {};
}

}  // namespace

// UPDATE t AS a SET x = a.x + 1 RETURNING a.x, old.x becomes SET x = x + 1 RETURNING x, old.x.
// Only the value side of an assignment is rewritten.
Result<void, SqlError> scope_update_alias(UpdateStmt& update, const std::string& alias) {
  DmlAliasScope scope(update.table, alias, Mode::Ordinary);
  for (Assignment& a : update.assignments) ORV_CHECK(scope.expr(a.second));
  ORV_CHECK(scope.optional(update.where_clause));
  scope.set_mode(Mode::Returning);
  if (update.returning) ORV_CHECK(scope.items(*update.returning));
  return {};
}

Result<void, SqlError> scope_delete_alias(DeleteStmt& del, const std::string& alias) {
  DmlAliasScope scope(del.table, alias, Mode::Ordinary);
  ORV_CHECK(scope.optional(del.where_clause));
  scope.set_mode(Mode::Returning);
  if (del.returning) ORV_CHECK(scope.items(*del.returning));
  return {};
}

// The source must be handled before the mode changes, since it may hold subqueries and the later
// clauses may not. Sources are declared only in InsertSource mode here, so an INSERT never
// receives generated names.
Result<void, SqlError> apply_insert_target_alias(InsertStmt& insert, const std::string& table,
                                                 const std::string& alias) {
  DmlAliasScope scope(table, alias, Mode::InsertSource);
  if (auto* values = std::get_if<InsertSource::Values>(&insert.source.source)) {
    for (std::vector<Expr>& row : values->rows)
      for (Expr& e : row) ORV_CHECK(scope.expr(e));
  } else {
    ORV_CHECK(scope.query(std::get<InsertSource::Select>(insert.source.source).query));
  }
  if (insert.on_conflict) {
    if (auto* update = std::get_if<ConflictAction::DoUpdate>(&insert.on_conflict->action.action)) {
      scope.set_mode(Mode::OnConflictUpdate);
      for (Assignment& a : update->assignments) ORV_CHECK(scope.expr(a.second));
      ORV_CHECK(scope.optional(update->where_clause));
    }
  }
  scope.set_mode(Mode::Returning);
  if (insert.returning) ORV_CHECK(scope.items(*insert.returning));
  return {};
}

}  // namespace orvanta::sql::frontend
