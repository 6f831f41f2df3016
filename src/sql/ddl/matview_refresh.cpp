/*
 * Refreshes a materialized view either in one step or in two. The one-step path runs the stored
 * query in the write transaction and then reloads the table or applies the differences. The
 * two-step path first runs the query in a read transaction, returning the rows with encoded copies
 * of the definition and schema. The apply step goes ahead only if the current catalog still
 * encodes to the same bytes, then writes the differences and flushes the transaction.
 */
#include "sql/ddl/matview_refresh.h"

#include <fmt/core.h>

#include "sql/catalog/catalog.h"
#include "sql/catalog/commit_flush.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/foreign_key_check.h"
#include "sql/catalog/index_build.h"
#include "sql/ddl/ddl_support.h"
#include "sql/ddl/drop_table.h"
#include "sql/ddl/matview_ddl.h"
#include "sql/ddl/matview_rows.h"
#include "sql/ddl/restore_point.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/rows/schema_encoding.h"
#include "sql/select/query_execution.h"
#include "sql/select/statement_names.h"
#include "txn/write_txn.h"

namespace orvanta::sql::ddl {
namespace {

SqlError unique_index_required(std::string_view name) {
  return ddl_refusal(
      fmt::format("cannot refresh materialized view '{}' concurrently — it requires a UNIQUE index", name));
}

bool has_unique_index(const TableSchema& table) {
  for (const IndexSchema& index : table.indexes) {
    if (index.unique) return true;
  }
  return false;
}

// Shared by both comparisons in the apply step, so a changed table schema is reported in the same
// words as a changed definition.
SqlError definition_changed() { return invalid_value("materialized view definition changed during concurrent refresh"); }

// Empties the table and its index trees and loads `rows`; referencing tables
// are checked when the table held rows before.
Result<void, SqlError> reload_matview(WriteTxn& txn, catalog::Catalog& catalog, const TableSchema& schema,
                                      const std::vector<Row>& rows) {
  // Read before the clearing below, which would make the count zero and so skip the foreign key
  // check at the end.
  auto before = txn.table_info(schema.name);
  if (!before) return std::unexpected(SqlError(std::move(before).error()));
  ORV_CHECK(note_matview_rewrite(txn, catalog, schema));
  if (auto cleared = txn.clear_table(schema.name); !cleared) {
    return std::unexpected(SqlError(std::move(cleared).error()));
  }
  // Index entries live in trees of their own, so clearing the table does not empty them; entries
  // left behind would point to rows that are gone.
  for (const IndexSchema& index : schema.indexes) {
    if (auto cleared = txn.clear_table(catalog::index_tree_name(schema.name, index.name)); !cleared) {
      return std::unexpected(SqlError(std::move(cleared).error()));
    }
  }
  ORV_CHECK(load_matview_rows(txn, schema, rows));
  // A table that was empty had no rows for a referencing table to lose. The check waits until the
  // new rows are loaded, because a referenced key may have come back with them.
  if (*before != 0) ORV_CHECK(revalidate_child_foreign_keys(txn, catalog, schema));
  return {};
}

Result<void, SqlError> refresh_matview_contents(WriteTxn& txn, catalog::Catalog& catalog, bool concurrently,
                                                const TableSchema& schema, const std::vector<Row>& rows,
                                                catalog::MatviewDef def) {
  // Contents and populated flag change under one restore point, so the flag cannot be set for rows
  // that failed to load.
  return run_under_restore_point(txn, catalog, [&]() -> Result<void, SqlError> {
    if (concurrently) {
      ORV_CHECK(diff_matview_contents(txn, catalog, schema, rows));
    } else {
      ORV_CHECK(reload_matview(txn, catalog, schema, rows));
    }
    // Reached with the flag off by a plain refresh alone, since the concurrent form refuses an
    // unpopulated view earlier. A view already populated keeps its stored definition row
    // untouched.
    if (!def.populated) {
      def.populated = true;
      ORV_CHECK(catalog::write_matview_row(txn, def));
      catalog.put_matview(std::move(def));
    }
    return {};
  });
}

// The CONCURRENTLY refusals before any work: an unpopulated view, a backing
// table without a UNIQUE index.
Result<const TableSchema*, SqlError> concurrent_target(const catalog::Catalog& catalog,
                                                       const catalog::MatviewDef& def, std::string_view name) {
  if (!def.populated) {
    return std::unexpected(ddl_refusal(fmt::format(
        "REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used when the materialized view '{}' is not populated",
        name)));
  }
  const TableSchema* backing = catalog.lookup_table(def.backing_table);
  if (backing == nullptr) return std::unexpected(SqlError::TableNotFound{def.backing_table});
  if (!has_unique_index(*backing)) return std::unexpected(unique_index_required(name));
  // The pointer leads into the catalog, so callers use it before the catalog changes or look the
  // table up again.
  return backing;
}

// The view's stored query, parsed and checked as at creation.
Result<frontend::Statement, SqlError> stored_query(const catalog::Catalog& catalog, const catalog::MatviewDef& def) {
  frontend::Statement parsed = ORV_TRY(frontend::parse_statement(def.select_sql, true));
  const auto* query = parsed.as<frontend::SelectQuery>();
  if (query == nullptr) return std::unexpected(ddl_refusal("stored matview body is not SELECT"));
  // The checks run again on the stored text, so a refresh refuses whatever CREATE would refuse in
  // the body.
  ORV_CHECK(check_matview_body(query->body));
  // Done before the statement is returned, so both refresh paths run a query that has been through
  // it.
  select::settle_query_literals(catalog, *query);
  return parsed;
}

}  // namespace

Result<void, SqlError> execute_refresh_materialized_view(WriteTxn& txn, catalog::Catalog& catalog,
                                                         const frontend::RefreshMatviewStmt& stmt) {
  const catalog::MatviewDef* found = catalog.lookup_matview(stmt.name);
  if (found == nullptr) return std::unexpected(SqlError::TableNotFound{stmt.name});
  // A copy, because the catalog is handed on for changes below and its entry may be replaced.
  const catalog::MatviewDef def = *found;
  // Called for its refusals alone, ahead of the query run; the table is looked up again
  // afterwards.
  if (stmt.concurrently) (void)ORV_TRY(concurrent_target(catalog, def, stmt.name));
  const frontend::Statement parsed = ORV_TRY(stored_query(catalog, def));
  ORV_CHECK(refuse_temporary_reads(catalog, *parsed.as<frontend::SelectQuery>()));
  select::QueryResult result =
      ORV_TRY(select::run_write_query(txn, catalog, *parsed.as<frontend::SelectQuery>()));
  ORV_CHECK(check_matview_column_count(result.columns.size()));
  const TableSchema* backing = catalog.lookup_table(def.backing_table);
  if (backing == nullptr) return std::unexpected(SqlError::TableNotFound{def.backing_table});
  // Copied for the same reason as the definition: the schema must outlast changes to the catalog.
  const TableSchema schema = *backing;
  // The columns were fixed at creation and are not derived again, so the new rows have to fit the
  // stored schema.
  ORV_CHECK(conform_matview_rows(schema, result.rows));
  return refresh_matview_contents(txn, catalog, stmt.concurrently, schema, result.rows, def);
}

Result<ConcurrentRefreshRead, SqlError> read_concurrent_refresh(ReadTxn& txn, const catalog::Catalog& catalog,
                                                                const frontend::RefreshMatviewStmt& stmt) {
  const catalog::MatviewDef* found = catalog.lookup_matview(stmt.name);
  if (found == nullptr) return std::unexpected(SqlError::TableNotFound{stmt.name});
  const catalog::MatviewDef& def = *found;
  const TableSchema* backing = ORV_TRY(concurrent_target(catalog, def, stmt.name));
  ConcurrentRefreshRead out;
  // These encodings record which definition and schema the rows belong to; the apply step compares
  // them byte for byte with its own.
  out.expected_definition = ORV_TRY(catalog::encode_matview_def(def));
  out.expected_schema = ORV_TRY(encode_table_schema(*backing));
  const frontend::Statement parsed = ORV_TRY(stored_query(catalog, def));
  ORV_CHECK(refuse_temporary_reads(catalog, *parsed.as<frontend::SelectQuery>()));
  select::QueryResult result =
      ORV_TRY(select::run_read_query(txn, catalog, *parsed.as<frontend::SelectQuery>()));
  ORV_CHECK(check_matview_column_count(result.columns.size()));
  out.rows = std::move(result.rows);
  return out;
}

Result<std::uint64_t, SqlError> apply_concurrent_refresh(MatviewRefreshRequest request) {
  // Refers to the transaction that request.txn owns, so it must not be used once that is moved
  // into the flush below.
  WriteTxn& txn = *request.txn;
  catalog::Catalog& catalog = request.catalog;
  // The lookup name finds the view, while the display name appears in errors.
  const catalog::MatviewDef* found = catalog.lookup_matview(request.lookup_name);
  if (found == nullptr) return std::unexpected(SqlError::TableNotFound{request.display_name});
  const catalog::MatviewDef def = *found;
  const TableSchema* backing = catalog.lookup_table(def.backing_table);
  if (backing == nullptr) return std::unexpected(SqlError::TableNotFound{def.backing_table});
  // Rows read under another definition may not match this view, so a difference ends the refresh
  // before anything is written. Row contents are not part of the comparison.
  if (ORV_TRY(catalog::encode_matview_def(def)) != request.expected_definition) {
    return std::unexpected(definition_changed());
  }
  if (ORV_TRY(encode_table_schema(*backing)) != request.expected_schema) return std::unexpected(definition_changed());
  if (!has_unique_index(*backing)) return std::unexpected(unique_index_required(request.display_name));
  const TableSchema schema = *backing;
  ORV_CHECK(conform_matview_rows(schema, request.rows));
  ORV_CHECK(run_under_restore_point(txn, catalog, [&]() { return diff_matview_contents(txn, catalog, schema, request.rows); }));
  // Has to precede the flush, which takes the transaction away.
  ORV_CHECK(catalog::check_deferred_foreign_keys(txn, catalog));
  const std::uint64_t generation = ORV_TRY(catalog::flush_catalog_changes(std::move(request.txn), catalog));
  // Set only after the flush has succeeded, since a failure returns from the line above.
  request.committed = 1;
  return generation;
}

}  // namespace orvanta::sql::ddl
