#include "sql/ddl/ddl_support.h"
#include "sql/ddl/index_ddl.h"

#include <fmt/core.h>

#include <algorithm>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/index_build_runs.h"
#include "sql/catalog/index_tree.h"
#include "sql/catalog/key_twins.h"
#include "sql/catalog/schema_rows.h"
#include "sql/ddl/create_table.h"
#include "sql/ddl/drop_table.h"
#include "sql/ddl/object_names.h"
#include "sql/frontend/statement.h"
#include "sql/select/statement_names.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sql::ddl {
namespace {

using catalog::Catalog;

std::optional<std::uint16_t> find_column(const TableSchema& table, std::string_view name) {
  for (const TableColumn& c : table.columns) {
    if (c.name.size() == name.size() && eq_ignore_ascii_case(c.name, name)) return c.position;
  }
  return std::nullopt;
}

bool is_virtual(const TableColumn& c) { return c.generated_kind == GeneratedKind::Virtual; }

// The stored row of the table as "_schema" holds it now (in the write
// transaction or the read snapshot).
template <class Txn>
Result<TableSchema, SqlError> read_stored_schema(Txn& txn, std::string_view key, std::string_view written) {
  auto row = txn.table_get(catalog::kSchemaTree, name_bytes(key));
  if (!row) {
    if (row.error().template is<StorageError::TableNotFound>()) {
      return std::unexpected(SqlError::TableNotFound{std::string(written)});
    }
    return std::unexpected(SqlError(std::move(row).error()));
  }
  if (!*row) return std::unexpected(SqlError::TableNotFound{std::string(written)});
  return catalog::decode_table_schema((*row)->span());
}

}  // namespace

Result<IndexSchema, SqlError> validate_index_definition(const frontend::CreateIndexStmt& stmt,
                                                        const TableSchema& table, std::string name) {
  IndexSchema out;
  out.name = std::move(name);
  std::vector<std::uint16_t> key_columns;
  for (std::size_t i = 0; i < stmt.columns.size(); ++i) {
    std::optional<Collation> explicit_collation;
    if (i < stmt.collations.size() && stmt.collations[i]) explicit_collation = *stmt.collations[i];
    const bool is_expression = i < stmt.key_exprs.size() && stmt.key_exprs[i].has_value();
    if (!is_expression) {
      const auto at = find_column(table, stmt.columns[i]);
      if (!at) return std::unexpected(SqlError::ColumnNotFound{stmt.columns[i]});
      const TableColumn& column = table.columns[*at];
      if (is_virtual(column)) {
        return std::unexpected(ddl_refusal(fmt::format("cannot CREATE INDEX on VIRTUAL generated column '{}'", column.name)));
      }
      Collation collation = column.collation;
      if (explicit_collation) {
        if (column.data_type.tag() == TypeTag::Interval) {
          return std::unexpected(ddl_refusal("collations are not supported by type " + column.data_type.to_string()));
        }
        collation = *explicit_collation;
      }
      out.columns.push_back(IndexKey{IndexKey::Column{*at, collation}});
      key_columns.push_back(*at);
      continue;
    }
    if (explicit_collation && *explicit_collation != Collation::Binary) {
      return std::unexpected(ddl_refusal("expression index keys require BINARY collation"));
    }
    out.columns.push_back(
        IndexKey{IndexKey::Expression{std::make_shared<const Expr>(*stmt.key_exprs[i]), stmt.columns[i]}});
  }
  if (!stmt.ann_filter_cols.empty()) {
    if (stmt.kind.tag != IndexKind::Tag::Ann) {
      return std::unexpected(ddl_refusal("WITH (filters = ...) is only valid for USING ann indexes"));
    }
    for (const std::string& filter : stmt.ann_filter_cols) {
      const auto at = find_column(table, filter);
      if (!at) return std::unexpected(SqlError::ColumnNotFound{filter});
      if (std::find(key_columns.begin(), key_columns.end(), *at) != key_columns.end()) {
        return std::unexpected(
            ddl_refusal(fmt::format("ANN filter column '{}' cannot also be the indexed vector column", filter)));
      }
      if (is_virtual(table.columns[*at])) {
        return std::unexpected(
            ddl_refusal(fmt::format("ANN filter column '{}' cannot be a VIRTUAL generated column", filter)));
      }
      if (std::find(out.ann_filter_cols.begin(), out.ann_filter_cols.end(), *at) == out.ann_filter_cols.end()) {
        out.ann_filter_cols.push_back(*at);
      }
    }
  }
  out.predicate_sql = stmt.predicate_sql;
  if (stmt.predicate_expr) out.predicate_expr = std::make_shared<const Expr>(*stmt.predicate_expr);
  out.kind = stmt.kind;
  out.unique = stmt.unique;
  return out;
}

namespace {

// The stored (lower-cased) name of the statement's table: a catalog table, or
// a TEMP table's internal name.
std::string stored_table_name(const Catalog& catalog, const frontend::CreateIndexStmt& stmt) {
  const std::string table_key = lowered_name(stmt.table_name);
  const TableSchema* resolved = catalog.lookup_table(table_key);
  return lowered_name(resolved != nullptr ? resolved->name : catalog.resolve_temp_name(table_key));
}

}  // namespace

Result<std::optional<PrebuiltIndexEntries>, SqlError> prebuild_index_entries(ReadTxn& txn, const Catalog& catalog,
                                                                            const frontend::CreateIndexStmt& stmt) {
  const std::string index_name = lowered_name(stmt.index_name);
  const TableSchema schema = ORV_TRY(read_stored_schema(txn, stored_table_name(catalog, stmt), stmt.table_name));
  if (catalog::find_index(schema, index_name) != nullptr) return std::nullopt;
  const IndexSchema index = ORV_TRY(validate_index_definition(stmt, schema, index_name));
  const IndexBuildPlan plan = ORV_TRY(catalog::build_index(schema, index, nullptr));
  // Past the sort's budget the snapshot keeps nothing: the write phase builds
  // through sorted runs, which only its transaction can hold.
  std::optional<KeyValueBatch> batch =
      ORV_TRY(catalog::scan_table_into_batch(plan, txn, schema.name, catalog::index_build_run_budget()));
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  if (!batch) return std::nullopt;
  return PrebuiltIndexEntries{std::move(*batch), txn.generation()};
}

Result<void, SqlError> execute_create_index(WriteTxn& txn, Catalog& catalog, const frontend::CreateIndexStmt& stmt,
                                            std::optional<PrebuiltIndexEntries> prebuilt) {
  ORV_CHECK(check_new_object_name("index", stmt.index_name));
  const std::string index_name = lowered_name(stmt.index_name);
  const std::string stored = stored_table_name(catalog, stmt);

  TableSchema schema = ORV_TRY(read_stored_schema(txn, stored, stmt.table_name));
  if (catalog::find_index(schema, index_name) != nullptr) {
    if (stmt.if_not_exists) {
      catalog.put_table(std::move(schema));
      return {};
    }
    return std::unexpected(SqlError::IndexAlreadyExists{stmt.index_name});
  }
  IndexSchema index = ORV_TRY(validate_index_definition(stmt, schema, index_name));
  {
    std::vector<const Expr*> stored_exprs{index.predicate_expr.get()};
    for (const IndexKey& key : index.columns) {
      if (const IndexKey::Expression* e = key.expression()) stored_exprs.push_back(e->expr.get());
    }
    ORV_CHECK(select::bind_expression_types(catalog, schema, stored_exprs));
  }
  {
    // The plan borrows the definition: check the kind against the key before
    // anything is written.
    (void)ORV_TRY(catalog::build_index(schema, index, nullptr));
  }
  const std::string tree = catalog::index_tree_name(schema.name, index.name);
  ORV_CHECK(ensure_catalog_table(txn));
  ORV_CHECK(catalog::create_index_tree(txn, catalog, schema.name, index.name));
  schema.indexes.push_back(std::move(index));
  const IndexBuildPlan plan = ORV_TRY(catalog::build_index(schema, schema.indexes.back(), nullptr));
  if (prebuilt && prebuilt->generation == txn.manager().generation()) {
    // No commit since the snapshot: its entries are the table's.
    const IndexSchema& built = schema.indexes.back();
    ORV_CHECK(catalog::write_index_entries(built, nullptr, txn, tree, std::move(prebuilt->batch)));
    if (built.unique && !plan.inverted) ORV_CHECK(catalog::refuse_key_twins(txn, tree, built.name, built.columns.size()));
  } else {
    ORV_CHECK(catalog::build_btree_index(plan, txn, tree));
  }
  ORV_CHECK(catalog::write_schema_row(txn, schema));
  catalog.put_table(std::move(schema));
  return {};
}

Result<void, SqlError> execute_drop_index(WriteTxn& txn, Catalog& catalog, const frontend::DropIndexStmt& stmt) {
  const std::string name = lowered_name(stmt.index_name);
  const TableSchema* owner = nullptr;
  for (const auto& [key, table] : catalog.tables()) {
    if (catalog::find_index(*table, name) != nullptr) {
      owner = table.get();
      break;
    }
  }
  if (owner == nullptr) {
    if (stmt.if_exists) return {};
    return std::unexpected(SqlError::IndexNotFound{stmt.index_name});
  }
  const TableSchema& table = *owner;
  TableSchema reduced = table;
  std::erase_if(reduced.indexes, [&](const IndexSchema& ix) {
    return ix.name.size() == name.size() && eq_ignore_ascii_case(ix.name, name);
  });

  const IndexSchema& dropped = *catalog::find_index(table, name);
  if (catalog::is_pk_equality_index(table, dropped) &&
      std::none_of(reduced.indexes.begin(), reduced.indexes.end(),
                   [&](const IndexSchema& ix) { return catalog::is_pk_equality_index(table, ix); })) {
    return std::unexpected(ddl_refusal(
        fmt::format("cannot drop index '{}': required to enforce the primary key of '{}'", name, table.name)));
  }
  for (const ForeignKeyDef& fk : table.foreign_keys) {
    const TableSchema* referenced =
        fk.foreign_table == table.name ? &reduced : catalog.lookup_table(fk.foreign_table);
    if (referenced == nullptr) return std::unexpected(SqlError::TableNotFound{fk.foreign_table});
    const catalog::ForeignKeyColumns columns = ORV_TRY(catalog::validate_foreign_key(*referenced, fk));
    if (std::none_of(reduced.indexes.begin(), reduced.indexes.end(),
                     [&](const IndexSchema& ix) { return catalog::is_child_side_index(ix, fk, columns.markers); })) {
      return std::unexpected(ddl_refusal(
          fmt::format("cannot drop index '{}': required to enforce a foreign key on '{}'", name, table.name)));
    }
  }
  for (const catalog::ChildForeignKey& child : catalog.child_foreign_keys(table.name)) {
    if (!catalog::validate_foreign_keys(reduced, child.fk())) {
      return std::unexpected(
          ddl_refusal(fmt::format("cannot drop index '{}': required by a reference to '{}'", name, table.name)));
    }
  }
  const bool ann = dropped.kind.tag == IndexKind::Tag::Ann;
  if (auto gone = txn.drop_table(catalog::index_tree_name(table.name, dropped.name)); !gone) {
    return std::unexpected(SqlError(std::move(gone).error()));
  }
  if (ann) {
    ORV_CHECK(drop_tree_if_present(txn, ann_segment_tree_name(table.name)));
  }
  ORV_CHECK(catalog::write_schema_row(txn, reduced));
  catalog.put_table(std::move(reduced));
  return {};
}

}  // namespace orvanta::sql::ddl
