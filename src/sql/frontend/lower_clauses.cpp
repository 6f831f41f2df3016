// WITH lists, RETURNING, DML targets, SET assignments and ON CONFLICT.
#include "sql/frontend/lower_clauses.h"

#include <unordered_set>

#include "sql/frontend/expr_placement.h"
#include "sql/frontend/lower_expr.h"
#include "sql/frontend/lower_from.h"
#include "sql/frontend/lower_query.h"
#include "sql/frontend/lower_select.h"
#include "sql/frontend/lowering_support.h"

namespace orvanta::sql::frontend {
namespace {

// Turns the parser's clause nodes into the parts that statement lowering puts together. No state
// is kept between calls: a function takes one node, passes the expressions inside it to lower_expr
// and gives back the finished part or the first refusal it meets. Spelling differs by clause: CTE
// names and ON CONFLICT columns are folded to lower case, while the SET columns of UPDATE stay as
// written. lower_insert_returning is the way into the RETURNING functions for UPDATE and DELETE as
// well as INSERT.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

}  // namespace

Result<LoweredCtes, SqlError> lower_ctes(const parser::With& with) {
  LoweredCtes out;
  out.recursive = with.recursive;
  std::unordered_set<std::string> seen;
  for (const parser::Cte& cte : with.ctes) {
    if (cte.from) return std::unexpected(unsupported("CTE FROM"));
    if (cte.materialized) return std::unexpected(unsupported("CTE materialization directive"));
    if (cte.query->with) return std::unexpected(unsupported("nested WITH in CTE body"));
    CteDefinition def;
    // The name is checked before the body is lowered, so a refused name is reported ahead of a
    // duplicate or of an error inside the query.
    ORV_CHECK(refuse_engine_scope_name(cte.alias.name.value));
    def.name = lower_ascii(cte.alias.name.value);
    // Duplicates are looked up by the folded name, so WITH a AS (...), A AS (...) fails at its
    // second entry.
    if (!seen.insert(def.name).second) return std::unexpected(SqlError(SqlError::DuplicateCteName{def.name}));
    for (const parser::Ident& column : cte.alias.columns) def.column_aliases.push_back(lower_ascii(column.value));
    def.body.body = ORV_TRY(lower_query(*cte.query));
    out.ctes.push_back(std::move(def));
  }
  return out;
}

Result<Expr, SqlError> lower_where(const parser::Expr& condition) {
  ORV_CHECK(check_aggregate_placement(condition, "WHERE"));
  return lower_expr(condition);
}

Result<SelectItem, SqlError> lower_returning(const parser::SelectItem& item, const std::optional<std::string>& target) {
  using K = parser::SelectItem::Kind;
  switch (item.kind) {
    case K::Expr:
    case K::ExprWithAlias: {
      // The check reads the parser's tree and comes before lowering, so a misplaced aggregate is
      // reported as such and not as some later lowering error.
      ORV_CHECK(check_aggregate_window_placement(item.expr, "RETURNING"));
      Expr e = ORV_TRY(lower_expr(item.expr));
      std::optional<std::string> alias;
      if (item.kind == K::ExprWithAlias) alias = item.alias.value;
      return SelectItem{SelectItem::Expression{std::move(e), std::move(alias)}};
    }
    case K::Wildcard:
      ORV_CHECK(lower_wildcard_options(item.options));
      return SelectItem{SelectItem::AllColumns{}};
    case K::QualifiedWildcard: break;
  }
  // A qualifier of several parts is compared as one dotted string: s.t.* matches a target spelled
  // "s.t", not one spelled "t".
  const std::string qualifier = object_name_to_string(item.qualifier);
  ORV_CHECK(lower_wildcard_options(item.options));
  // The alias is tested before the words new and old. With a target aliased as new, new.*
  // therefore means the target's columns and not AllFromNew.
  if (target && equals_ignoring_ascii_case(qualifier, *target)) return SelectItem{SelectItem::AllColumns{}};
  if (equals_ignoring_ascii_case(qualifier, "new")) return SelectItem{SelectItem::AllFromNew{}};
  if (equals_ignoring_ascii_case(qualifier, "old")) return SelectItem{SelectItem::AllFromOld{}};
  return std::unexpected(
      unsupported("RETURNING " + qualifier + ".* \u2014 only old.* and new.* qualified wildcards allowed"));
}

Result<std::vector<SelectItem>, SqlError> lower_returning_list(std::span<const parser::SelectItem> items,
                                                               const std::optional<std::string>& target) {
  std::vector<SelectItem> out;
  out.reserve(items.size());
  for (const parser::SelectItem& item : items) out.push_back(ORV_TRY(lower_returning(item, target)));
  return out;
}

Result<std::optional<std::vector<SelectItem>>, SqlError> lower_insert_returning(
    const std::optional<std::vector<parser::SelectItem>>& returning, const std::optional<std::string>& alias) {
  // An absent clause stays distinct from a present list, so later steps can tell "nothing to
  // return" from a list of items.
  if (!returning) return std::optional<std::vector<SelectItem>>{};
  return std::optional<std::vector<SelectItem>>{ORV_TRY(lower_returning_list(*returning, alias))};
}

Result<DmlTarget, SqlError> lower_dml_target(const parser::TableWithJoins& target, std::string_view word) {
  const std::string w(word);
  if (!target.joins.empty()) return std::unexpected(unsupported(w + " with joined target"));
  if (!std::holds_alternative<parser::NamedTable>(target.relation.factor))
    return std::unexpected(unsupported("non-table " + w + " target"));
  FromItem item = ORV_TRY(lower_table_factor(target.relation));
  // A named table can still carry call arguments, as in UPDATE f(1). They are looked for on the
  // lowered item because the factor's kind alone does not tell the two apart.
  if (item.args) return std::unexpected(unsupported(w + " target function arguments"));
  return DmlTarget{std::move(item.name), std::move(item.alias)};
}

Result<Assignment, SqlError> lower_update_assignment(const parser::Assignment& assignment) {
  if (assignment.tuple || assignment.targets.size() != 1) return std::unexpected(unsupported("tuple assignment"));
  Expr value = ORV_TRY(lower_expr(assignment.value));
  // The size check above makes front() valid. A dotted column is joined into one string, so SET
  // t.a = 1 yields the name "t.a".
  return Assignment{object_name_to_string(assignment.targets.front()), std::move(value)};
}

Result<OnConflictClause, SqlError> lower_on_conflict_clause(const parser::OnInsert& on) {
  if (on.duplicate_key_update)
    return std::unexpected(parse_error("ON DUPLICATE KEY UPDATE is MySQL-specific; use ON CONFLICT"));
  OnConflictClause out;
  // Without a target, out.target keeps its empty state, which is how a bare ON CONFLICT DO NOTHING
  // is told from one that names columns.
  if (on.target) {
    if (on.target->on_constraint) {
      if (on.target->constraint.parts.size() != 1)
        return std::unexpected(parse_error("qualified constraint names not supported"));
      out.target = ConflictTarget{ConflictTarget::Constraint{lower_ascii(on.target->constraint.parts[0].value)}};
    } else {
      ConflictTarget::Columns columns;
      for (const parser::Ident& c : on.target->columns) columns.names.push_back(lower_ascii(c.value));
      out.target = ConflictTarget{std::move(columns)};
    }
  }
  // DO NOTHING leaves here, so the assignments and the WHERE below are read for DO UPDATE alone.
  if (!on.action.do_update) {
    out.action = ConflictAction{ConflictAction::DoNothing{}};
    return out;
  }
  ConflictAction::DoUpdate update;
  for (const parser::Assignment& a : on.action.assignments) {
    if (a.tuple || a.targets.size() != 1) return std::unexpected(unsupported("tuple assignment in ON CONFLICT"));
    Expr value = ORV_TRY(lower_expr(a.value));
    // The dotted name is joined first and then folded, so T.Col becomes "t.col". This differs from
    // lower_update_assignment, which keeps the case.
    update.assignments.emplace_back(lower_ascii(object_name_to_string(a.targets.front())), std::move(value));
  }
  if (on.action.selection) update.where_clause = ORV_TRY(lower_expr(*on.action.selection));
  out.action = ConflictAction{std::move(update)};
  return out;
}

}  // namespace orvanta::sql::frontend
