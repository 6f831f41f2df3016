/*
 * Checks CREATE TRIGGER statements and turns them into stored definitions, and removes triggers
 * again for DROP TRIGGER. Both operations change the trigger's row in the transaction first and
 * the catalog only once that has succeeded, so a failed write leaves the catalog as it was. The
 * definition keeps the WHEN condition and the body as SQL text; their parsed forms serve here for
 * checks and type binding.
 */
#include "sql/ddl/create_trigger.h"

#include <fmt/core.h>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/stored_expr.h"
#include "sql/ddl/drop_table.h"
#include "sql/ddl/object_names.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/statement.h"
#include "sql/select/statement_names.h"

namespace orvanta::sql::ddl {

namespace {

// The statement's leading words as SQL writes them: "CREATE TABLE" from the
// kind's name "CreateTable".
std::string statement_words(frontend::StatementKind kind) {
  std::string out;
  for (const char* c = frontend::statement_kind_name(kind); *c != '\0'; ++c) {
    // A space goes before every capital except the first character, so each capital in a kind's
    // name starts a new word.
    if (*c >= 'A' && *c <= 'Z' && !out.empty()) out += ' ';
    out += static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
  }
  return out;
}

bool has_subquery(const Expr& e) {
  bool found = false;
  e.contains_subquery(found);
  return found;
}

// A list of what is allowed: a new statement kind is refused in trigger bodies until it is added
// here.
bool allowed_in_body(const frontend::Statement& st) {
  return st.as<frontend::InsertStmt>() != nullptr || st.as<frontend::UpdateStmt>() != nullptr ||
         st.as<frontend::DeleteStmt>() != nullptr || st.as<frontend::SelectQuery>() != nullptr;
}

catalog::TriggerTiming stored_timing(frontend::TriggerTiming timing) {
  switch (timing) {
    case frontend::TriggerTiming::Before: return catalog::TriggerTiming::Before;
    case frontend::TriggerTiming::After: return catalog::TriggerTiming::After;
    // Leaves the switch for the final return, which gives the function a result on every path.
    case frontend::TriggerTiming::InsteadOf: break;
  }
  return catalog::TriggerTiming::InsteadOf;
}

catalog::TriggerEvent stored_event(const frontend::TriggerEvent& e) {
  catalog::TriggerEvent out;
  switch (e.kind) {
    case frontend::TriggerEvent::Kind::Insert: out.kind = catalog::TriggerEvent::Kind::Insert; break;
    case frontend::TriggerEvent::Kind::Update: out.kind = catalog::TriggerEvent::Kind::Update; break;
    case frontend::TriggerEvent::Kind::Delete: out.kind = catalog::TriggerEvent::Kind::Delete; break;
  }
  // Copied for every kind of event, not just for Update.
  out.columns = e.columns;
  return out;
}

}  // namespace

Result<void, SqlError> execute_create_trigger(WriteTxn& txn, catalog::Catalog& catalog,
                                              const frontend::CreateTriggerStmt& stmt) {
  ORV_CHECK(check_new_object_name("trigger", stmt.name));
  const std::string lowered_target = ascii_lowercase(stmt.target).to_string();
  const bool is_view = catalog.lookup_view(lowered_target) != nullptr;
  const TableSchema* table = catalog.lookup_table(stmt.target);
  // INSTEAD OF needs a view and FOR EACH ROW. The other timings accept a table or a view, and fail
  // only if the target is neither.
  if (stmt.timing == frontend::TriggerTiming::InsteadOf) {
    if (!is_view) return std::unexpected(SqlError::Unsupported{"INSTEAD OF triggers can only be created on views"});
    if (stmt.granularity != frontend::TriggerGranularity::ForEachRow) {
      return std::unexpected(SqlError::Unsupported{"INSTEAD OF triggers must be FOR EACH ROW"});
    }
  } else if (!is_view && table == nullptr) {
    return std::unexpected(SqlError::TableNotFound{stmt.target});
  }
  ExprPtr when;
  // Parsing the text now makes a condition that cannot be read back fail at creation, before
  // anything is stored.
  if (stmt.when_sql) when = ORV_TRY(catalog::parse_stored_expr(*stmt.when_sql));
  // The statement may carry the condition as text, as an expression or as both, so each form
  // present is searched.
  if ((stmt.when_expr && has_subquery(*stmt.when_expr)) || (when && has_subquery(*when))) {
    return std::unexpected(SqlError::Unsupported{"subqueries are not supported in trigger WHEN conditions"});
  }
  for (const frontend::Statement& st : stmt.body) {
    if (!allowed_in_body(st)) {
      return std::unexpected(SqlError::Unsupported{
          "trigger body may only contain INSERT/UPDATE/DELETE/SELECT, got: " + statement_words(st.kind())});
    }
  }
  // Prefers the expression parsed from the text, since the text is what gets stored. Null means
  // that there is no condition.
  const Expr* typed_when = when ? when.get() : stmt.when_expr ? &*stmt.when_expr : nullptr;
  // `table` is null here when the target is only a view.
  ORV_CHECK(select::bind_trigger_types(catalog, table, typed_when, stmt.body));
  if (catalog.find_trigger(stmt.name) != nullptr) {
    // Reached only after all the checks above, so IF NOT EXISTS still reports a bad body or
    // condition even when the trigger exists.
    if (stmt.if_not_exists) return {};
    return std::unexpected(SqlError::Unsupported{fmt::format("trigger '{}' already exists", stmt.name)});
  }
  catalog::TriggerDef def;
  def.name = ascii_lowercase(stmt.name).to_string();
  for (const frontend::TriggerEvent& e : stmt.events) def.events.push_back(stored_event(e));
  // Takes the name from the table's schema, which may differ from the statement's spelling; for a
  // view the lower-cased target is used.
  def.table_name = table != nullptr ? table->name : lowered_target;
  def.timing = stored_timing(stmt.timing);
  def.granularity = stmt.granularity == frontend::TriggerGranularity::ForEachStatement
                        ? catalog::TriggerGranularity::Statement
                        : catalog::TriggerGranularity::Row;
  if (stmt.referencing) {
    def.transition_tables =
        catalog::TransitionTables{stmt.referencing->new_table_alias, stmt.referencing->old_table_alias};
  }
  def.when_sql = stmt.when_sql;
  def.body_sql = stmt.body_sql;
  def.enabled = true;
  def.created = eval::statement_clock_or_now();
  // Has to come before add_trigger, which is handed `def` by move.
  ORV_CHECK(catalog::write_trigger_row(txn, def));
  catalog.add_trigger(std::move(def));
  return {};
}

Result<void, SqlError> execute_drop_trigger(WriteTxn& txn, catalog::Catalog& catalog,
                                            const frontend::DropTriggerStmt& stmt) {
  if (catalog.find_trigger(stmt.name) == nullptr) {
    // With IF EXISTS a missing trigger counts as success and nothing is written.
    if (stmt.if_exists) return {};
    return std::unexpected(SqlError::Unsupported{fmt::format("trigger '{}' not found", stmt.name)});
  }
  ORV_CHECK(delete_trigger_row(txn, stmt.name));
  catalog.remove_trigger(stmt.name);
  return {};
}

}  // namespace orvanta::sql::ddl
