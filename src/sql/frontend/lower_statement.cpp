// The statement dispatcher and the statements it builds itself.
#include "sql/frontend/lower_statement.h"

#include <type_traits>

#include "sql/frontend/lower_expr.h"
#include "sql/frontend/lower_query.h"
#include "sql/frontend/lower_statement_kinds.h"
#include "sql/frontend/lowering_support.h"
#include "sql/frontend/parse_sql.h"
#include "sql/parser/render_sql.h"

namespace orvanta::sql::frontend {
namespace {

namespace p = parser;

// Renders the whole statement node back to SQL, so the user sees the text that was refused.
// lower_drop, lower_set_variable and the dispatcher's last branch share it, which keeps their
// message the same.
SqlError refused_statement(const p::Statement& whole) {
  return unsupported("statement type: " + p::to_sql(whole));
}

// Works in two passes over the object type: the first picks the refusal text or rejects the kind,
// the second builds the statement. `whole` is the node that holds `d` and is needed only to render
// a refused kind, such as an object type with no case here.
Result<Statement, SqlError> lower_drop(const p::Statement& whole, const p::Drop& d) {
  const char* multi = nullptr;
  switch (d.object_type) {
    case p::ObjectType::Table: multi = "multi-table DROP"; break;
    case p::ObjectType::View: multi = "multi-view DROP"; break;
    case p::ObjectType::MaterializedView: multi = "multi-matview DROP"; break;
    case p::ObjectType::Index: multi = "multi-index DROP"; break;
    // One trigger per statement; dropping the first of several silently
    // would report the others as dropped.
    case p::ObjectType::Trigger: multi = "multi-trigger DROP"; break;
    default: return std::unexpected(refused_statement(whole));
  }
  // An empty name list is refused here as well as a longer one, and front() below relies on
  // exactly one name being left.
  if (d.names.size() != 1) return std::unexpected(unsupported(multi));
  std::string name = object_name_to_string(d.names.front());
  switch (d.object_type) {
    case p::ObjectType::Table: return make_statement(DropTableStmt{std::move(name), d.if_exists});
    case p::ObjectType::View: return make_statement(DropViewStmt{std::move(name), d.if_exists});
    case p::ObjectType::MaterializedView:
      // An unset cascade counts as false.
      return make_statement(DropMatviewStmt{std::move(name), d.if_exists, d.cascade.value_or(false)});
    case p::ObjectType::Index: return make_statement(DropIndexStmt{std::move(name), d.if_exists});
    // Only Trigger gets this far, because the first switch has already returned for every kind
    // without a case. A kind added to the first switch needs its own case in this one too, or it
    // would be built as a DropTriggerStmt.
    default: break;
  }
  // The table stays empty when the statement has no ON clause.
  std::optional<std::string> table;
  if (d.on_table) table = object_name_to_string(*d.on_table);
  return make_statement(DropTriggerStmt{std::move(name), std::move(table), d.if_exists});
}

// Each option is refused by name before the table list is looked at, so TRUNCATE a CASCADE fails
// on CASCADE. The target names keep the order in which they were written.
Result<Statement, SqlError> lower_truncate(const p::Truncate& t) {
  if (t.cascade == true) return std::unexpected(unsupported("TRUNCATE CASCADE"));
  if (t.if_exists) return std::unexpected(unsupported("TRUNCATE IF EXISTS"));
  if (t.partitions) return std::unexpected(unsupported("TRUNCATE PARTITION"));
  if (t.on_cluster) return std::unexpected(unsupported("TRUNCATE ON CLUSTER"));
  if (t.tables.empty()) return std::unexpected(parse_error("TRUNCATE requires at least one table"));
  TruncateStmt out;
  for (const p::TruncateTarget& target : t.tables) out.tables.push_back(object_name_to_string(target.name));
  return make_statement(std::move(out));
}

Statement lower_begin(const p::StartTransaction& s) {
  Statement::Begin out;
  // The last access mode wins: READ ONLY, READ WRITE ends as ReadWrite. With neither present,
  // access_mode keeps the default of Statement::Begin.
  for (const p::TransactionMode& mode : s.modes) {
    if (mode.kind == p::TransactionMode::Kind::ReadOnly) out.access_mode = AccessMode::ReadOnly;
    else if (mode.kind == p::TransactionMode::Kind::ReadWrite) out.access_mode = AccessMode::ReadWrite;
  }
  return make_statement(out);
}

Result<Statement, SqlError> lower_rollback(const p::Rollback& r) {
  if (r.chain) return std::unexpected(unsupported("ROLLBACK AND CHAIN"));
  // The savepoint name is folded just as SAVEPOINT and RELEASE fold theirs in lower_statement, so
  // SAVEPOINT Foo and ROLLBACK TO foo carry the same name. Folding only one of the three would
  // break that match.
  if (r.savepoint) return make_statement(Statement::RollbackTo{lower_ascii(r.savepoint->value)});
  return make_statement(Statement::Rollback{});
}

// Accepts one variable, timezone in any ASCII case, and builds the same SetTimezone statement as
// the SET TIME ZONE branch of the dispatcher. Any other variable is refused as a statement type.
Result<Statement, SqlError> lower_set_variable(const p::Statement& whole, const p::SetVariable& s) {
  std::string name;
  // Parts are joined with dots before the comparison, so a qualified name such as a.timezone does
  // not pass for timezone.
  for (const p::Ident& part : s.name.parts) {
    if (!name.empty()) name.push_back('.');
    name += part.value;
  }
  // The name is tested before the number of values, so an unknown variable with two values is
  // reported as an unsupported statement, not as a wrong count.
  if (lower_ascii(name) != "timezone") return std::unexpected(refused_statement(whole));
  if (s.values.size() != 1) return std::unexpected(parse_error("SET TIMEZONE expects exactly one value"));
  TimeZoneSetting zone = ORV_TRY(lower_set_time_zone(s.values.front()));
  return make_statement(Statement::SetTimezone{std::move(zone), s.scope == p::SetScope::Local});
}

// The view body is rendered to SQL and parsed again, so that what is stored
// is exactly what a later re-parse of the catalog sees.
Result<Statement, SqlError> lower_create_view(const p::CreateView& v) {
  // A temporary view would otherwise be created permanent and shared.
  if (v.temporary)
    return std::unexpected(unsupported(v.materialized ? "TEMPORARY MATERIALIZED VIEW" : "TEMPORARY VIEW"));
  std::string name = object_name_to_string(v.name);
  // Only the query is rendered, without the CREATE VIEW head. The string has to stay intact until
  // parse_sql returns; it is moved into the statement after that.
  std::string sql = p::to_sql(*v.query);
  std::vector<Statement> body = ORV_TRY(parse_sql(sql, /*allow_unresolved=*/true));
  // parse_sql already fails on text without statements, so this catches a body that came back as
  // several.
  if (body.size() != 1) return std::unexpected(parse_error("matview body must be a single SELECT statement"));
  // The pointer refers into `body`, which must stay alive and unchanged until the query is moved
  // out of it below.
  SelectQuery* query = body.front().as<SelectQuery>();
  if (!query) return std::unexpected(parse_error("matview body must be a SELECT statement"));
  if (v.materialized) {
    // Whether the view is filled is not known at this point: parse_sql and parse_statement set
    // with_data after lowering, from the markers the prescan collected.
    return make_statement(CreateMatviewStmt{std::move(name), std::move(sql), std::move(*query), true, v.if_not_exists});
  }
  return make_statement(
      CreateViewStmt{std::move(name), std::move(sql), lower_view_columns(v.columns), v.or_replace, v.if_not_exists});
}

Result<Statement, SqlError> lower_explain(const p::Explain& e) {
  if (e.verbose) return std::unexpected(unsupported("EXPLAIN VERBOSE"));
  if (e.query_plan) return std::unexpected(unsupported("EXPLAIN QUERY PLAN"));
  if (e.estimate) return std::unexpected(unsupported("EXPLAIN ESTIMATE"));
  if (e.format) return std::unexpected(unsupported("EXPLAIN FORMAT " + p::to_sql(*e.format)));
  // The keyword form gives the starting value and an ANALYZE option in the list replaces it.
  // EXPLAIN (ANALYZE off) ends as false, and EXPLAIN (ANALYZE) as true because a missing argument
  // counts as true.
  bool analyze = e.analyze;
  if (e.options) {
    bool seen_analyze = false;
    for (const p::UtilityOption& option : *e.options) {
      if (lower_ascii(option.name.value) != "analyze")
        return std::unexpected(unsupported("EXPLAIN option " + option.name.value));
      // Repeats are refused even when both values agree, and before the second value is read.
      if (seen_analyze) return std::unexpected(parse_error("EXPLAIN option ANALYZE was specified more than once"));
      seen_analyze = true;
      analyze = ORV_TRY(parse_explain_bool(option.name, option.arg.get()));
    }
  }
  // Goes back through the dispatcher, so the inner statement meets the same refusals as it would
  // alone, and its error is passed on unchanged.
  Statement inner = ORV_TRY(lower_statement(*e.statement));
  // A Statement cannot hold another Statement by value, so the inner one is boxed.
  return make_statement(Statement::Explain{boxed(std::move(inner)), analyze});
}

}  // namespace

std::vector<std::string> lower_view_columns(std::span<const p::Ident> columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const p::Ident& c : columns) out.push_back(lower_ascii(c.value));
  return out;
}

Result<bool, SqlError> parse_explain_bool(const p::Ident& name, const p::Expr* value) {
  if (!value) return true;
  std::string text;
  // Words such as on, off and yes can arrive as plain identifiers. Their text is taken as written
  // and folded later, so the error message still shows the user's spelling.
  if (const auto* id = value->as<p::Identifier>()) {
    text = id->ident.value;
  } else if (const auto* lit = value->as<p::LiteralExpr>()) {
    if (lit->value.kind == p::LiteralKind::Boolean) return lit->value.boolean;
    // Numbers are compared as text, not by value: 1 is true, but 1.0 matches neither test and ends
    // in the error below.
    if (lit->value.kind == p::LiteralKind::Number && lit->value.text == "1") return true;
    if (lit->value.kind == p::LiteralKind::Number && lit->value.text == "0") return false;
    text = p::to_sql(lit->value);
  } else {
    text = p::to_sql(*value);
  }
  const std::string folded = lower_ascii(text);
  if (folded == "on" || folded == "yes" || folded == "true") return true;
  if (folded == "off" || folded == "no" || folded == "false") return false;
  return std::unexpected(parse_error("EXPLAIN option " + name.value + " expects a boolean, got " + text));
}

Result<Statement, SqlError> lower_statement(const p::Statement& statement) {
  // The branches are chosen at compile time from the node's type, so each handler is only
  // instantiated with the type it takes. `statement` stays captured beside `s` for the handlers
  // that may have to render the whole statement in an error.
  return statement.visit([&](const auto& s) -> Result<Statement, SqlError> {
    using T = std::decay_t<decltype(s)>;
    if constexpr (std::is_same_v<T, p::QueryStatement>) {
      return make_statement(ORV_TRY(lower_query_with_ctes(*s.query)));
    } else if constexpr (std::is_same_v<T, p::Insert>) {
      return lower_insert(s);
    } else if constexpr (std::is_same_v<T, p::Update>) {
      return lower_update(s);
    } else if constexpr (std::is_same_v<T, p::Delete>) {
      return lower_delete(s);
    } else if constexpr (std::is_same_v<T, p::CreateTable>) {
      return lower_create_table(s);
    } else if constexpr (std::is_same_v<T, p::CreateIndex>) {
      return lower_create_index(s);
    } else if constexpr (std::is_same_v<T, p::AlterTable>) {
      return lower_alter_table(s);
    } else if constexpr (std::is_same_v<T, p::CreateTrigger>) {
      return lower_create_trigger(s);
    } else if constexpr (std::is_same_v<T, p::CreateView>) {
      return lower_create_view(s);
    } else if constexpr (std::is_same_v<T, p::Drop>) {
      return lower_drop(statement, s);
    } else if constexpr (std::is_same_v<T, p::Truncate>) {
      return lower_truncate(s);
    } else if constexpr (std::is_same_v<T, p::StartTransaction>) {
      return lower_begin(s);
    } else if constexpr (std::is_same_v<T, p::Commit>) {
      // AND CHAIN is refused here as it is in lower_rollback, since Statement::Commit is built
      // without any trace of it.
      if (s.chain) return std::unexpected(unsupported("COMMIT AND CHAIN"));
      return make_statement(Statement::Commit{});
    } else if constexpr (std::is_same_v<T, p::Rollback>) {
      return lower_rollback(s);
    } else if constexpr (std::is_same_v<T, p::Savepoint>) {
      return make_statement(Statement::Savepoint{lower_ascii(s.name.value)});
    } else if constexpr (std::is_same_v<T, p::ReleaseSavepoint>) {
      return make_statement(Statement::ReleaseSavepoint{lower_ascii(s.name.value)});
    } else if constexpr (std::is_same_v<T, p::SetTimeZone>) {
      TimeZoneSetting zone = ORV_TRY(lower_set_time_zone(s.value));
      return make_statement(Statement::SetTimezone{std::move(zone), s.local});
    } else if constexpr (std::is_same_v<T, p::SetVariable>) {
      return lower_set_variable(statement, s);
    } else if constexpr (std::is_same_v<T, p::Explain>) {
      return lower_explain(s);
    } else {
      // A node type added to the parser compiles without a branch here and is refused at run time
      // with its SQL text.
      return std::unexpected(refused_statement(statement));
    }
  });
}

}  // namespace orvanta::sql::frontend
