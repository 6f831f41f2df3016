// INSERT, UPDATE and DELETE: every dialect feature the engine does not run is
// refused by name, in a fixed order, before anything is lowered.
#include <optional>
#include <string>
#include <vector>

#include "common/identifier.h"
#include "sql/frontend/dml_aliases.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/lower_clauses.h"
#include "sql/frontend/lower_expr.h"
#include "sql/frontend/lower_query.h"
#include "sql/frontend/lower_statement_kinds.h"
#include "sql/frontend/lowering_support.h"

namespace orvanta::sql::frontend {
namespace p = parser;
namespace {

// Turns parsed INSERT, UPDATE and DELETE nodes into engine statements. The three entry points run
// alike: refuse unsupported features, resolve the target, lower the sources and conditions, lower
// RETURNING, then settle the target's alias. An alias sends the finished statement through a
// helper from dml_aliases; without one, refuse_returning_subqueries is run instead. The alias step
// has to come last because it works on the already lowered parts.
Result<void, SqlError> refuse_returning_subqueries(const std::optional<std::vector<SelectItem>>& returning) {
  if (!returning) return {};
  for (const SelectItem& item : *returning) {
    const auto* e = item.expression();
    if (e && contains_subquery(e->expr)) return std::unexpected(unsupported("subqueries in RETURNING"));
  }
  return {};
}

// The chain stops at the first feature present, so the order of the tests decides which one the
// user reads about: a statement with both IGNORE and a row alias is refused as "INSERT IGNORE".
Result<void, SqlError> refuse_insert_feature(const p::Insert& s) {
  const char* label = nullptr;
  if (!s.hints.empty()) label = "INSERT optimizer hints";
  else if (s.or_policy) label = "INSERT OR conflict policy";
  else if (s.ignore) label = "INSERT IGNORE";
  else if (s.overwrite) label = "INSERT OVERWRITE";
  else if (s.replace_into) label = "REPLACE INTO";
  else if (s.row_alias) label = "INSERT proposed-row aliases";
  else if (!s.set_assignments.empty()) label = "INSERT SET assignments";
  else if (s.partition || !s.after_columns.empty()) label = "INSERT PARTITION";
  else if (s.priority) label = "INSERT priority";
  else if (s.settings) label = "INSERT SETTINGS";
  else if (s.format) label = "INSERT FORMAT";
  // A null label means that none of the features was found.
  if (label) return std::unexpected(unsupported(label));
  return {};
}

// Splits the source into literal rows and a query. The rows have no place for WITH, ORDER BY or
// LIMIT, so these are refused for VALUES, while the other branch hands the whole query, with its
// CTEs, to lower_query_with_ctes.
Result<InsertSource, SqlError> lower_insert_source(const p::Query& q) {
  ORV_CHECK(reject_query_clauses(q));
  if (const auto* values = std::get_if<p::Values>(&q.body->body)) {
    if (q.with) return std::unexpected(unsupported("WITH on INSERT VALUES"));
    if (q.order_by) return std::unexpected(unsupported("ORDER BY on INSERT VALUES"));
    if (q.limit.limit || q.limit.limit_all || q.limit.offset)
      return std::unexpected(unsupported("LIMIT/OFFSET on INSERT VALUES"));
    InsertSource::Values out;
    out.rows.reserve(values->rows.size());
    for (const auto& row : values->rows) {
      // The bare word DEFAULT as a value asks for the column's default, which
      // is not served: say so rather than look for a column named "default".
      for (const p::Expr& item : row) {
        const auto* id = item.as<p::Identifier>();
        if (id && id->ident.quote == 0 && eq_ignore_ascii_case(id->ident.value, "DEFAULT")) {
          return std::unexpected(unsupported("DEFAULT in VALUES"));
        }
      }
      // Rows are lowered one at a time and their lengths are not compared here.
      out.rows.push_back(ORV_TRY(lower_expr_list(row)));
    }
    return InsertSource{std::move(out)};
  }
  return InsertSource{InsertSource::Select{ORV_TRY(lower_query_with_ctes(q))}};
}

}  // namespace

Result<Statement, SqlError> lower_insert(const p::Insert& s) {
  ORV_CHECK(refuse_insert_feature(s));
  if (s.table_function) return std::unexpected(unsupported("INSERT into non-table object"));
  InsertStmt out;
  // Both spellings are kept: written_table as the user typed it and table in lower case.
  out.written_table = object_name_to_string(s.table);
  out.table = lower_ascii(out.written_table);
  for (const p::Ident& c : s.columns) out.columns.push_back(lower_ascii(c.value));
  if (!s.source) return std::unexpected(parse_error("INSERT requires VALUES or SELECT"));
  out.source = ORV_TRY(lower_insert_source(*s.source));
  if (s.on) out.on_conflict = ORV_TRY(lower_on_conflict_clause(*s.on));
  std::optional<std::string> alias;
  if (s.alias) alias = s.alias->value;
  // The alias is passed along so that alias.* in RETURNING can stand for all columns.
  out.returning = ORV_TRY(lower_insert_returning(s.returning, alias));
  // An aliased statement finishes here, handing its lowered parts to apply_insert_target_alias.
  // The subquery checks below therefore concern statements without an alias.
  if (alias) {
    ORV_CHECK(apply_insert_target_alias(out, object_name_to_string(s.table), *alias));
    return make_statement(std::move(out));
  }
  if (out.on_conflict) {
    if (const auto* up = std::get_if<ConflictAction::DoUpdate>(&out.on_conflict->action.action)) {
      bool found = false;
      // The flag is carried over the SET values and the WHERE, so a subquery in either place gives
      // the same refusal. In an assignment, second is the value and first the column name.
      for (const Assignment& a : up->assignments) found = found || contains_subquery(a.second);
      if (up->where_clause) found = found || contains_subquery(*up->where_clause);
      if (found) return std::unexpected(unsupported("subqueries in ON CONFLICT"));
    }
  }
  ORV_CHECK(refuse_returning_subqueries(out.returning));
  return make_statement(std::move(out));
}

Result<Statement, SqlError> lower_update(const p::Update& s) {
  // These tests read the parser's node alone and come before the target is resolved, so an
  // unsupported clause is reported ahead of a faulty table or expression.
  if (!s.hints.empty()) return std::unexpected(unsupported("UPDATE optimizer hints"));
  if (s.from) return std::unexpected(unsupported("UPDATE FROM"));
  if (s.or_policy) return std::unexpected(unsupported("UPDATE OR conflict policy"));
  if (s.limit) return std::unexpected(unsupported("UPDATE LIMIT"));
  DmlTarget target = ORV_TRY(lower_dml_target(s.table, "UPDATE"));
  UpdateStmt out;
  // The name is moved out, but target.alias stays untouched and is still read below.
  out.table = std::move(target.name);
  for (const p::Assignment& a : s.assignments) out.assignments.push_back(ORV_TRY(lower_update_assignment(a)));
  if (s.selection) out.where_clause = ORV_TRY(lower_where(*s.selection));
  out.returning = ORV_TRY(lower_insert_returning(s.returning, target.alias));
  // Exactly one of the two runs: an alias is resolved within the statement by scope_update_alias,
  // and otherwise RETURNING is searched for subqueries.
  if (target.alias) ORV_CHECK(scope_update_alias(out, *target.alias));
  else ORV_CHECK(refuse_returning_subqueries(out.returning));
  return make_statement(std::move(out));
}

Result<Statement, SqlError> lower_delete(const p::Delete& s) {
  if (!s.hints.empty()) return std::unexpected(unsupported("DELETE optimizer hints"));
  // Names written in front of FROM are the multi-target form, distinct from several tables after
  // FROM, which the size test below refuses.
  if (!s.tables.empty()) return std::unexpected(unsupported("multi-target DELETE"));
  if (s.using_tables) return std::unexpected(unsupported("DELETE USING"));
  if (!s.order_by.empty()) return std::unexpected(unsupported("DELETE ORDER BY"));
  if (s.limit) return std::unexpected(unsupported("DELETE LIMIT"));
  // The test must come before from.front(). It also catches an empty list, under the same label.
  if (s.from.size() != 1) return std::unexpected(unsupported("multi-table DELETE"));
  DmlTarget target = ORV_TRY(lower_dml_target(s.from.front(), "DELETE"));
  DeleteStmt out;
  out.table = std::move(target.name);
  if (s.selection) out.where_clause = ORV_TRY(lower_where(*s.selection));
  out.returning = ORV_TRY(lower_insert_returning(s.returning, target.alias));
  // The same choice as in lower_update, with the DELETE variant of the alias helper. It follows
  // WHERE and RETURNING because both have to be lowered by then.
  if (target.alias) ORV_CHECK(scope_delete_alias(out, *target.alias));
  else ORV_CHECK(refuse_returning_subqueries(out.returning));
  return make_statement(std::move(out));
}

}  // namespace orvanta::sql::frontend
