/*
 * Creates and drops materialized views inside the caller's write transaction, and holds the query
 * checks that a refresh runs again. Creation goes from name checks to query checks, runs the
 * query, derives a schema from the result and hands schema, rows and query text to one storage
 * step. That step changes the stored trees and the in-memory catalog together under a restore
 * point. Dropping finds dependents by searching their query text, removes them first under
 * CASCADE, and passes one list of names down its recursion so that cycles end.
 */
#include "sql/ddl/matview_ddl.h"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/schema_rows.h"
#include "sql/ddl/create_table.h"
#include "sql/ddl/ddl_support.h"
#include "sql/ddl/matview_rows.h"
#include "sql/ddl/matview_star.h"
#include "sql/ddl/restore_point.h"
#include "sql/ddl/view_ddl.h"
#include "sql/ddl/object_names.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/select/from_source.h"
#include "sql/select/query_execution.h"
#include "sql/select/statement_names.h"
#include "txn/write_txn.h"

namespace orvanta::sql::ddl {
namespace {

constexpr std::size_t kMaxMatviewColumns = 32768;  // one key column and 32767 stored ones

// Upper-case ASCII is left out because the text scanned here is already lowered. Bytes from 0x80
// up count as part of a name, so a UTF-8 name is not cut at its first multi-byte character; the
// argument must be unsigned for that test to work.
bool identifier_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// Column i: typed by its first non-NULL value (TEXT without one; REAL when
// INTEGER values come with REAL ones, TIMESTAMP when DATE values come with
// TIMESTAMP ones), collated as
// the query's output column (INTERVAL by length); only the key is NOT NULL.
// Two columns that answer to one name are refused: readers could not tell
// them apart.
Result<std::vector<TableColumn>, SqlError> derive_matview_columns(const std::vector<std::string>& names,
                                                                  const std::vector<Row>& rows,
                                                                  const select::OutputForms& forms) {
  const std::vector<Collation>& collations = forms.collations;
  std::vector<TableColumn> columns;
  columns.reserve(names.size());
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    TableColumn column;
    column.name = lowered_name(names[i]);
    // A column the output forms say nothing about falls back to the default answer.
    const std::uint32_t answer = i < forms.answers.size() ? forms.answers[i] : kAnswerPastLastDot;
    const std::string_view answers_to = name_answer(column.name, answer);
    // The set keeps its own copy of the string: answers_to may view column.name, which is moved
    // into the result at the end of the pass.
    if (!seen.emplace(answers_to).second) return std::unexpected(SqlError::DuplicateColumn{std::string(answers_to)});
    column.data_type = DataType(TypeTag::Text);
    bool typed = false;
    for (const Row& row : rows) {
      // A row shorter than the name list counts as having no value for this column.
      if (i >= row.size() || row[i].is_null()) continue;
      const DataType type = row[i].data_type();
      if (!typed) {
        column.data_type = type;
        // Values INTEGER, NULL, REAL give REAL: the first sets INTEGER, the NULL is skipped, the
        // third widens the type and ends the scan.
        typed = true;
      } else if (widens_to(column.data_type.tag(), type.tag())) {
        column.data_type = type;  // the wider of the two
        break;
      } else if (column.data_type.tag() != TypeTag::Integer && column.data_type.tag() != TypeTag::Date) {
        break;
      }
    }
    column.collation = column.data_type.tag() == TypeTag::Interval ? Collation::IntervalLength
                       : i < collations.size()                     ? collations[i]
                                                                   : Collation::Binary;
    // The cast loses nothing because the caller has already limited the column count to 32768.
    column.position = static_cast<std::uint16_t>(i);
    column.nullable = i != 0;
    columns.push_back(std::move(column));
  }
  return columns;
}

// The query text to store: its wildcard fixed to the columns it gave now,
// when the expanded text binds to as many columns; else as written.
std::string stored_query_text(const catalog::Catalog& catalog, const frontend::CreateMatviewStmt& stmt,
                              const std::vector<std::string>& columns) {
  // Each step that fails here falls back to the text as written, so a failed expansion does not
  // fail the CREATE.
  std::optional<std::string> expanded = expand_select_star(stmt.select_sql, columns);
  if (!expanded) return stmt.select_sql;
  auto parsed = frontend::parse_statement(*expanded, true);
  const auto* query = parsed ? parsed->as<frontend::SelectQuery>() : nullptr;
  if (query == nullptr) return stmt.select_sql;
  auto reads = select::bound_relations(catalog, *query);
  // An unknown output count compares unequal to any number, so it also keeps the original text.
  // With three result columns, the expanded text is stored when it binds to exactly three.
  if (!reads || reads->output_count != columns.size()) return stmt.select_sql;
  return std::move(*expanded);
}

// Takes the schema and query text by value because both are moved away inside the body, which can
// therefore run just once. The restore point has to enclose the stored writes and the catalog
// changes alike, since a failure halfway would otherwise leave a table without its definition.
Result<void, SqlError> create_matview_storage(WriteTxn& txn, catalog::Catalog& catalog, TableSchema schema,
                                              const frontend::CreateMatviewStmt& stmt, const std::vector<Row>& rows,
                                              std::string select_sql) {
  return run_under_restore_point(txn, catalog, [&]() -> Result<void, SqlError> {
    ORV_CHECK(ensure_catalog_table(txn));
    ORV_CHECK(drop_rows_without_definition(txn, catalog, schema.name));
    if (auto created = txn.create_table(schema.name); !created) {
      return std::unexpected(SqlError(std::move(created).error()));
    }
    ORV_CHECK(create_index_trees(txn, catalog, schema));
    // Without data the table and its index trees still exist but stay empty, and populated is
    // stored as false; a plain refresh fills them later and sets the flag.
    if (stmt.with_data) ORV_CHECK(load_matview_rows(txn, schema, rows));
    ORV_CHECK(catalog::write_schema_row(txn, schema));
    // The definition copies its names out of the schema here, before put_table below moves the
    // schema away.
    catalog::MatviewDef def;
    def.name = schema.name;
    def.select_sql = std::move(select_sql);
    def.backing_table = schema.name;
    def.populated = stmt.with_data;
    def.refreshed_at = eval::statement_clock_or_now();
    catalog.put_table(std::move(schema));
    // The stored row is written while def is still whole; put_matview then takes it over.
    ORV_CHECK(catalog::write_matview_row(txn, def));
    catalog.put_matview(std::move(def));
    return {};
  });
}

// The names of the views and the other materialized views whose text names
// `name`, as descriptions ("view 'v'", "materialized view 'm'") and apart.
struct Dependents {
  std::vector<std::string> views;
  std::vector<std::string> matviews;
  std::vector<std::string> descriptions;
};

// Matches on query text, without binding, so a dependent whose query no longer binds is still
// found. `name` must be lower-cased already, because it is compared as is with the catalog's names
// to leave the view itself out. The result holds copies, so the caller may remove entries from the
// catalog while walking it.
Dependents find_dependents(const catalog::Catalog& catalog, std::string_view name) {
  Dependents out;
  for (const auto& [view_name, view] : catalog.views()) {
    if (!sql_references_name(view.sql, name)) continue;
    out.views.push_back(view_name);
    out.descriptions.push_back(fmt::format("view '{}'", view_name));
  }
  for (const auto& [matview_name, matview] : catalog.materialized_views()) {
    if (matview_name == name || !sql_references_name(matview.select_sql, name)) continue;
    out.matviews.push_back(matview_name);
    out.descriptions.push_back(fmt::format("materialized view '{}'", matview_name));
  }
  return out;
}

// `dropping`: the materialized views whose CASCADE drop is under way, which
// a cycle of references meets again and skips.
Result<void, SqlError> drop_matview(WriteTxn& txn, catalog::Catalog& catalog, const frontend::DropMatviewStmt& stmt,
                                    std::vector<std::string>& dropping) {
  const std::string name = lowered_name(stmt.name);
  const catalog::MatviewDef* def = catalog.lookup_matview(name);
  if (def == nullptr) {
    if (stmt.if_exists) return {};
    return std::unexpected(SqlError::TableNotFound{stmt.name});
  }
  // Copied now because the cascade below changes the catalog that def points into; def is not read
  // after this point.
  const std::string backing = def->backing_table;
  const Dependents dependents = find_dependents(catalog, name);
  // The refusal lists all dependents at once and comes before the first write.
  if (!dependents.descriptions.empty() && !stmt.cascade) {
    return std::unexpected(ddl_refusal(fmt::format("cannot drop materialized view '{}': depended on by {}", stmt.name,
                                                   fmt::join(dependents.descriptions, ", "))));
  }
  // The name goes on the list before the recursion. If a and b name each other, dropping a lists
  // a, enters b, finds a listed and skips it, removes b, then returns to remove a.
  dropping.push_back(name);
  for (const std::string& view : dependents.views) {
    ORV_CHECK(delete_view_row(txn, view));
    catalog.remove_view(view);
  }
  for (const std::string& matview : dependents.matviews) {
    // Names stay listed after their drop, so a view reached along two paths is dropped once.
    if (std::find(dropping.begin(), dropping.end(), matview) != dropping.end()) continue;
    ORV_CHECK(drop_matview(txn, catalog, frontend::DropMatviewStmt{matview, true, true}, dropping));
  }
  // A backing table already gone is no error: the definition still goes.
  const NameInUse backing_exists = [&catalog](std::string_view table) {
    return catalog.lookup_table(table) != nullptr;
  };
  ORV_CHECK(drop_named_table(txn, catalog, frontend::DropTableStmt{backing, true}, backing_exists));
  // Makes sure the definitions tree exists before a row is deleted from it; finding it there
  // already is the normal case and no error.
  auto created = txn.create_table(catalog::kMatviewsTree);
  if (!created && !created.error().is<StorageError::TableAlreadyExists>()) {
    return std::unexpected(SqlError(std::move(created).error()));
  }
  auto deleted = txn.table_delete(catalog::kMatviewsTree, name_bytes(name));
  if (!deleted) return std::unexpected(SqlError(std::move(deleted).error()));
  // The catalog entry goes last, once the stored row has been deleted without error.
  catalog.remove_matview(name);
  return {};
}

}  // namespace

bool sql_references_name(std::string_view sql, std::string_view name) {
  const std::string text = lowered_name(sql);
  const std::string wanted = lowered_name(name);
  // Each keyword is looked up once and yields one candidate name. In "select * from t1 join t2",
  // "from " yields t1 and "join " yields t2.
  for (std::string_view keyword : {"from ", "join ", "into ", "update ", "table "}) {
    const std::size_t at = text.find(keyword);
    if (at == std::string::npos) continue;
    std::size_t end = at + keyword.size();
    while (end < text.size() && identifier_byte(static_cast<unsigned char>(text[end]))) ++end;
    // The whole identifier is compared, so "from t10" does not count as naming t1.
    if (std::string_view(text).substr(at + keyword.size(), end - at - keyword.size()) == wanted) return true;
  }
  return false;
}

Result<void, SqlError> find_volatile_call(const Expr& root) {
  // An explicit stack: expression depth is the user's.
  std::vector<const Expr*> pending{&root};
  // Optional parts such as a missing FILTER, ELSE or CASE operand arrive as null and are dropped
  // here, so the loop can dereference what it pops.
  auto push = [&pending](const Expr* e) {
    if (e != nullptr) pending.push_back(e);
  };
  while (!pending.empty()) {
    const Expr& e = *pending.back();
    pending.pop_back();
    if (const auto* b = e.as<Expr::BinaryOp>()) {
      // Children are pushed in reverse so that the leftmost is popped first. The order decides
      // which call the error names: with two volatile calls in f() + g(), it is f.
      push(b->right.get());
      push(b->left.get());
    } else if (const auto* u = e.as<Expr::UnaryOp>()) {
      push(u->expr.get());
    } else if (const auto* f = e.as<Expr::Function>()) {
      // The call itself is tested before its arguments are visited, and the test takes the
      // arguments as well as the name. An outer volatile call is thus reported ahead of one nested
      // in it.
      if (frontend::is_volatile_function_call(f->name, f->args)) {
        return std::unexpected(ddl_refusal(
            fmt::format("non-deterministic function '{}' in matview definition", lowered_name(f->name))));
      }
      push(f->filter.get());
      for (auto it = f->args.rbegin(); it != f->args.rend(); ++it) push(&*it);
    } else if (const auto* c = e.as<Expr::Case>()) {
      // The operand ends up on top of the stack, then the condition and result of each branch in
      // order, and the ELSE result at the bottom.
      push(c->else_result.get());
      for (auto it = c->conditions.rbegin(); it != c->conditions.rend(); ++it) {
        push(&it->second);
        push(&it->first);
      }
      push(c->operand.get());
    } else if (const auto* co = e.as<Expr::Coalesce>()) {
      for (auto it = co->args.rbegin(); it != co->args.rend(); ++it) push(&*it);
    }
  }
  return {};
}

// Walks set operations with a stack of its own, left side first, so a long UNION chain does not
// deepen the call stack. The first refusal met ends the walk.
Result<void, SqlError> check_matview_body(const frontend::QueryBody& root) {
  std::vector<const frontend::QueryBody*> pending{&root};
  while (!pending.empty()) {
    const frontend::QueryBody& body = *pending.back();
    pending.pop_back();
    if (const auto* compound = body.as_compound()) {
      pending.push_back(compound->right.get());
      pending.push_back(compound->left.get());
      continue;
    }
    const frontend::SelectStmt* select = body.as_select();
    if (select == nullptr) return std::unexpected(ddl_refusal("matview body must be a SELECT statement"));
    for (const frontend::SelectItem& item : select->columns) {
      // Select items without an expression have nothing to search and are passed over.
      if (const auto* e = item.expression()) ORV_CHECK(find_volatile_call(e->expr));
    }
    if (select->where_clause) ORV_CHECK(find_volatile_call(*select->where_clause));
    for (const Expr& g : select->group_by) ORV_CHECK(find_volatile_call(g));
    if (select->having) ORV_CHECK(find_volatile_call(*select->having));
    for (const auto& o : select->order_by) ORV_CHECK(find_volatile_call(o.expr));
  }
  return {};
}

Result<void, SqlError> refuse_temporary_reads(const catalog::Catalog& catalog, const frontend::SelectQuery& query) {
  auto reads = select::bound_relations(catalog, query);
  if (!reads) return {};  // the query's own run reports why it does not bind
  for (const std::string& table : reads->tables) {
    const TableSchema* read = catalog.lookup_table(table);
    // A name the catalog has no table for is passed over here rather than refused.
    if (read != nullptr && read->temporary) {
      return std::unexpected(ddl_refusal("materialized views must not use temporary tables or views"));
    }
  }
  return {};
}

// The larger limit is tested first, since a count above it exceeds both: 70000 columns get the
// logical message, 40000 the physical one, and 32768 passes.
Result<void, SqlError> check_matview_column_count(std::size_t count) {
  if (count > kMaxLogicalColumns) return std::unexpected(invalid_value("schema exceeds 65535 logical columns"));
  if (count > kMaxMatviewColumns) {
    return std::unexpected(invalid_value(fmt::format("encoded row exceeds {} physical columns", kMaxMatviewColumns - 1)));
  }
  return {};
}

Result<void, SqlError> execute_create_materialized_view(WriteTxn& txn, catalog::Catalog& catalog,
                                                        const frontend::CreateMatviewStmt& stmt,
                                                        const NameInUse& in_use) {
  ORV_CHECK(check_new_object_name("materialized view", stmt.name));
  const std::string name = lowered_name(stmt.name);
  // IF NOT EXISTS excuses an existing materialized view alone, and returns before the query is
  // checked or run. A table or plain view holding the name is still refused below.
  if (catalog.lookup_matview(name) != nullptr) {
    if (stmt.if_not_exists) return {};
    return std::unexpected(ddl_refusal(fmt::format("materialized view '{}' already exists", stmt.name)));
  }
  if (in_use(name) || catalog.lookup_view(name) != nullptr) {
    return std::unexpected(ddl_refusal(fmt::format("name '{}' already in use", stmt.name)));
  }
  // The definition is checked before the query runs, so a refused one costs no execution.
  ORV_CHECK(check_matview_body(stmt.select_parsed.body));
  ORV_CHECK(refuse_temporary_reads(catalog, stmt.select_parsed));
  ORV_CHECK(select::bind_query_types(catalog, stmt.select_parsed));
  // Runs even when the view is created without data, because the column types are derived from the
  // rows.
  select::QueryResult result = ORV_TRY(select::run_write_query(txn, catalog, stmt.select_parsed));
  const select::OutputForms forms =
      select::query_output_forms_scoped(catalog, {}, stmt.select_parsed, result.columns.size());
  // Must come before the columns are derived, which narrows their positions to 16 bits.
  ORV_CHECK(check_matview_column_count(result.columns.size()));
  std::vector<TableColumn> columns = ORV_TRY(derive_matview_columns(result.columns, result.rows, forms));
  // The schema below takes column 0 as its key, so there has to be one.
  if (columns.empty()) return std::unexpected(ddl_refusal("materialized view must project at least one column"));
  auto built = TableSchema::create(name, std::move(columns), {0}, {}, {}, {}, {});
  if (!built) return std::unexpected(std::move(built).error());
  TableSchema schema = std::move(*built);
  // The rows are held to the derived schema before storage begins, as a refresh holds its rows to
  // the stored one.
  ORV_CHECK(conform_matview_rows(schema, result.rows));
  ORV_CHECK(add_unique_constraint_indexes(catalog, schema, {}));
  std::string select_sql = stored_query_text(catalog, stmt, result.columns);
  return create_matview_storage(txn, catalog, std::move(schema), stmt, result.rows, std::move(select_sql));
}

Result<void, SqlError> execute_drop_materialized_view(WriteTxn& txn, catalog::Catalog& catalog,
                                                      const frontend::DropMatviewStmt& stmt) {
  // Starts empty for each statement and is shared by the whole cascade.
  std::vector<std::string> dropping;
  return drop_matview(txn, catalog, stmt, dropping);
}

}  // namespace orvanta::sql::ddl
