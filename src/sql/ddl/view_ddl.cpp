/*
 * Creates, replaces and drops views by changing two places that must agree: the row in the views
 * tree, through the write transaction, and the entry in the catalog object. Both statements
 * lower-case the name, refuse what they can before touching a row, then write the row and change
 * the catalog last. Materialized views that read the view limit both: a drop is refused while one
 * exists, and a replacement is stored first and then tried against each reader, under a restore
 * point because by then the catalog has already changed.
 */
#include "sql/ddl/view_ddl.h"

#include <fmt/core.h>

#include <string_view>
#include <unordered_set>

#include "sql/catalog/catalog.h"
#include "sql/catalog/definition_rows.h"
#include "sql/ddl/ddl_support.h"
#include "sql/ddl/matview_readers.h"
#include "sql/ddl/matview_rows.h"
#include "sql/ddl/restore_point.h"
#include "sql/ddl/object_names.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/select/query_execution.h"
#include "sql/select/statement_names.h"
#include "txn/write_txn.h"

namespace orvanta::sql::ddl {

// Only a missing tree is turned into ViewNotFound; other storage errors pass through. What the
// delete reports on success is not looked at, so callers that need the view to exist look it up in
// the catalog first.
Result<void, SqlError> delete_view_row(WriteTxn& txn, std::string_view name) {
  const std::string key = lowered_name(name);
  auto deleted = txn.table_delete(catalog::kViewsTree, name_bytes(key));
  if (!deleted) {
    if (deleted.error().is<StorageError::TableNotFound>()) {
      return std::unexpected(SqlError::ViewNotFound{std::string(name)});
    }
    return std::unexpected(SqlError(std::move(deleted).error()));
  }
  return {};
}

namespace {

// A view's readers name its columns: two that answer to one name would make
// that name read one of them. Refused as DuplicateColumn when the columns can
// be known now; a body that does not bind yet is left to its readers.
Result<void, SqlError> check_distinct_view_columns(const catalog::Catalog& catalog,
                                                   const frontend::SelectQuery& query,
                                                   const std::vector<std::string>& aliases) {
  auto described = select::bound_output_names(catalog, query);
  if (!described || !*described) return {};
  std::vector<std::string> names = std::move(**described);
  // Aliases replace names from the left and the rest keep their own, so columns a, b with the
  // single alias b become b, b and are refused. Aliases beyond the last column are ignored here.
  for (std::size_t i = 0; i < names.size() && i < aliases.size(); ++i) names[i] = aliases[i];
  // The set holds views into `names`, which must not change while the loop runs.
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) return std::unexpected(SqlError::DuplicateColumn{name});
  }
  return {};
}

// After a view was replaced: each materialized view in `readers` still binds
// to as many columns as it has, and its query's values still have the types
// of its columns (the query is run: a view's column types show in its rows).
Result<void, SqlError> check_replaced_view_readers(WriteTxn& txn, catalog::Catalog& catalog,
                                                   const std::vector<std::string>& readers, std::string_view change) {
  ORV_CHECK(check_matview_readers(catalog, readers, change));
  for (const std::string& name : readers) {
    const catalog::MatviewDef* matview = catalog.lookup_matview(name);
    const TableSchema* backing = matview != nullptr ? catalog.lookup_table(matview->backing_table) : nullptr;
    if (backing == nullptr) continue;
    // Copied, because the query below gets the catalog as mutable and the copy does not depend on
    // `backing` staying valid.
    const TableSchema schema = *backing;
    const frontend::Statement parsed = ORV_TRY(frontend::parse_statement(matview->select_sql, true));
    const auto* query = parsed.as<frontend::SelectQuery>();
    if (query == nullptr) continue;
    auto result = select::run_write_query(txn, catalog, *query);
    // A query that fails and rows that do not fit give the same refusal, which names the reader;
    // the query's own error is dropped.
    if (!result || !conform_matview_rows(schema, result->rows)) {
      return std::unexpected(matview_reader_refusal(change, name));
    }
  }
  return {};
}

}  // namespace

Result<void, SqlError> execute_create_view(WriteTxn& txn, catalog::Catalog& catalog,
                                           const frontend::CreateViewStmt& stmt, const NameInUse& in_use) {
  ORV_CHECK(check_new_object_name("view", stmt.name));
  const std::string name = lowered_name(stmt.name);
  if (in_use(name)) return std::unexpected(SqlError::TableAlreadyExists{stmt.name});
  const catalog::ViewDef* existing = catalog.lookup_view(name);
  // OR REPLACE is tested first, so with both options given an existing view is replaced, not left
  // alone.
  if (existing != nullptr && !stmt.or_replace) {
    if (stmt.if_not_exists) return {};
    return std::unexpected(SqlError::ViewAlreadyExists{existing->name});
  }
  const frontend::Statement parsed = ORV_TRY(frontend::parse_statement(stmt.sql, true));
  if (parsed.as<frontend::SelectQuery>() == nullptr) {
    return std::unexpected(SqlError::Parse{"view body must be a SELECT statement"});
  }
  ORV_CHECK(check_distinct_view_columns(catalog, *parsed.as<frontend::SelectQuery>(), stmt.column_aliases));
  ORV_CHECK(select::bind_query_types(catalog, *parsed.as<frontend::SelectQuery>()));
  // The old row is deleted before the new one is inserted under the same key, and `def` is moved
  // into the catalog only once the insert has succeeded. A failure at an earlier step therefore
  // leaves the catalog entry untouched.
  const auto store = [&]() -> Result<void, SqlError> {
    catalog::ViewDef def{name, stmt.sql, stmt.column_aliases};
    ORV_CHECK(catalog::claim_catalog_tree(txn, catalog::kViewsTree));
    if (existing != nullptr) ORV_CHECK(delete_view_row(txn, name));
    const Bytes row = ORV_TRY(catalog::encode_view_def(def));
    auto inserted = txn.table_insert(catalog::kViewsTree, name_bytes(name), row);
    if (!inserted) return std::unexpected(SqlError(std::move(inserted).error()));
    catalog.put_view(std::move(def));
    return {};
  };
  const std::vector<std::string> readers =
      existing != nullptr ? matviews_reading_view(catalog, name) : std::vector<std::string>{};
  // Without readers nothing can fail after put_view, so no restore point is needed.
  if (readers.empty()) return store();
  return run_under_restore_point(txn, catalog, [&]() -> Result<void, SqlError> {
    ORV_CHECK(store());
    return check_replaced_view_readers(txn, catalog, readers, fmt::format("cannot replace view '{}'", name));
  });
}

Result<void, SqlError> execute_drop_view(WriteTxn& txn, catalog::Catalog& catalog,
                                         const frontend::DropViewStmt& stmt) {
  const std::string name = lowered_name(stmt.name);
  if (catalog.lookup_view(name) == nullptr) {
    if (stmt.if_exists) return {};
    return std::unexpected(SqlError::ViewNotFound{stmt.name});
  }
  // Checked before the row is deleted; the message names only the first reader.
  if (const std::vector<std::string> readers = matviews_reading_view(catalog, name); !readers.empty()) {
    return std::unexpected(matview_reader_refusal(fmt::format("cannot drop view '{}'", name), readers.front()));
  }
  ORV_CHECK(delete_view_row(txn, name));
  catalog.remove_view(name);
  return {};
}

}  // namespace orvanta::sql::ddl
