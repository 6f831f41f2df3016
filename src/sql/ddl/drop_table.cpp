#include "sql/ddl/drop_table.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>
#include <vector>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/index_build.h"
#include "sql/ddl/ddl_support.h"
#include "sql/ddl/matview_readers.h"
#include "sql/frontend/statement.h"
#include "txn/write_txn.h"

namespace orvanta::sql::ddl {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

SqlError drop_storage_error(StorageError error) { return SqlError(std::move(error)); }

// The table a name in use resolves to. A name the in-use test reports but the
// catalog cannot resolve (a scoped substitute or a materialized view without
// its backing table) is not a droppable table.
Result<const TableSchema*, SqlError> resolve(const catalog::Catalog& catalog, std::string_view name,
                                             std::string_view reported) {
  const TableSchema* schema = catalog.lookup_table(name);
  if (schema == nullptr) return std::unexpected(SqlError::TableNotFound{std::string(reported)});
  return schema;
}

}  // namespace

std::string ann_segment_tree_name(std::string_view table) { return fmt::format("__annseg_{}", table); }

Result<void, SqlError> drop_tree_if_present(WriteTxn& txn, std::string_view tree) {
  auto dropped = txn.drop_table(tree);
  if (!dropped && !dropped.error().is<StorageError::TableNotFound>()) {
    return std::unexpected(drop_storage_error(std::move(dropped.error())));
  }
  return {};
}

Result<bool, SqlError> drop_rows_without_definition(WriteTxn& txn, catalog::Catalog& catalog,
                                                    std::string_view lowered) {
  if (lowered.starts_with("__")) return false;
  if (std::find(catalog::kCatalogTrees.begin(), catalog::kCatalogTrees.end(), lowered) !=
      catalog::kCatalogTrees.end()) {
    return false;
  }
  if (catalog.lookup_table(lowered) != nullptr) return false;
  bool cleared = false;
  if (is_matview_without_table(catalog, lowered)) {
    auto created = txn.create_table(catalog::kMatviewsTree);
    if (!created && !created.error().is<StorageError::TableAlreadyExists>()) {
      return std::unexpected(drop_storage_error(std::move(created.error())));
    }
    if (auto deleted = txn.table_delete(catalog::kMatviewsTree, bytes_of(lowered)); !deleted) {
      return std::unexpected(drop_storage_error(std::move(deleted.error())));
    }
    catalog.remove_matview(lowered);
    cleared = true;
  } else if (catalog.lookup_matview(lowered) != nullptr) {
    return false;
  }
  auto dropped = txn.drop_table(lowered);
  if (dropped) return true;
  if (dropped.error().is<StorageError::TableNotFound>()) return cleared;
  return std::unexpected(drop_storage_error(std::move(dropped.error())));
}

bool is_matview_without_table(const catalog::Catalog& catalog, std::string_view lowered) {
  const catalog::MatviewDef* def = catalog.lookup_matview(lowered);
  return def != nullptr && catalog.lookup_table(def->backing_table) == nullptr;
}

Result<void, SqlError> delete_schema_row(WriteTxn& txn, std::string_view table) {
  const std::string key = ascii_lowercase(table).to_string();
  auto deleted = txn.table_delete(catalog::kSchemaTree, bytes_of(key));
  if (!deleted) {
    if (deleted.error().is<StorageError::TableNotFound>()) {
      return std::unexpected(SqlError::TableNotFound{std::string(table)});
    }
    return std::unexpected(drop_storage_error(std::move(deleted.error())));
  }
  return {};
}

Result<void, SqlError> delete_trigger_row(WriteTxn& txn, std::string_view trigger) {
  auto created = txn.create_table(catalog::kTriggersTree);
  if (!created && !created.error().is<StorageError::TableAlreadyExists>()) {
    return std::unexpected(drop_storage_error(std::move(created.error())));
  }
  const std::string key = ascii_lowercase(trigger).to_string();
  auto deleted = txn.table_delete(catalog::kTriggersTree, bytes_of(key));
  if (!deleted) return std::unexpected(drop_storage_error(std::move(deleted.error())));
  return {};
}

Result<void, SqlError> execute_drop_table(WriteTxn& txn, catalog::Catalog& catalog,
                                          const frontend::DropTableStmt& stmt, const NameInUse& in_use) {
  const std::string lowered = ascii_lowercase(stmt.name).to_string();
  if (is_matview_without_table(catalog, lowered)) {
    ORV_CHECK(drop_rows_without_definition(txn, catalog, lowered));
    return {};
  }
  if (catalog.lookup_matview(stmt.name) != nullptr) {
    return std::unexpected(SqlError::Unsupported{fmt::format(
        "cannot drop materialized view '{}' with DROP TABLE; use DROP MATERIALIZED VIEW", stmt.name)});
  }
  if (const TableSchema* schema = catalog.lookup_table(stmt.name)) {
    const std::vector<std::string> readers = matviews_reading(catalog, schema->name);
    if (!readers.empty()) {
      return std::unexpected(
          matview_reader_refusal(fmt::format("cannot drop table '{}'", lowered_name(stmt.name)), readers.front()));
    }
  }
  return drop_named_table(txn, catalog, stmt, in_use);
}

Result<void, SqlError> drop_named_table(WriteTxn& txn, catalog::Catalog& catalog,
                                        const frontend::DropTableStmt& stmt, const NameInUse& in_use) {
  const std::string lowered = ascii_lowercase(stmt.name).to_string();
  if (!in_use(lowered)) {
    if (ORV_TRY(drop_rows_without_definition(txn, catalog, lowered))) return {};
    if (stmt.if_exists) return {};
    return std::unexpected(SqlError::TableNotFound{stmt.name});
  }
  const TableSchema* schema = ORV_TRY(resolve(catalog, lowered, stmt.name));
  // Copies: the catalog changes below invalidate the schema pointer.
  const std::string table = schema->name;
  for (const std::string& child : catalog.child_tables(table)) {
    if (ascii_lowercase(child).view() == ascii_lowercase(table).view()) continue;  // self-reference
    return std::unexpected(SqlError::ForeignKeyViolation{
        fmt::format("cannot drop table '{}': referenced by foreign key in '{}'", lowered, child)});
  }
  std::vector<std::string> index_trees;
  for (const IndexSchema& index : schema->indexes) {
    index_trees.push_back(catalog::index_tree_name(table, index.name));
  }
  std::vector<std::string> triggers;
  if (auto it = catalog.table_triggers().find(ascii_lowercase(table).view());
      it != catalog.table_triggers().end()) {
    for (const catalog::TriggerDef& trigger : it->second) triggers.push_back(trigger.name);
  }

  ORV_CHECK(drop_tree_if_present(txn, ann_segment_tree_name(table)));
  for (const std::string& tree : index_trees) {
    if (auto dropped = txn.drop_table(tree); !dropped) return std::unexpected(drop_storage_error(std::move(dropped.error())));
  }
  if (auto dropped = txn.drop_table(table); !dropped) return std::unexpected(drop_storage_error(std::move(dropped.error())));
  for (const std::string& trigger : triggers) ORV_CHECK(delete_trigger_row(txn, trigger));
  ORV_CHECK(delete_schema_row(txn, table));

  catalog.remove_table_triggers(table);
  catalog.remove_table(table);
  return {};
}

Result<std::uint64_t, SqlError> execute_truncate(WriteTxn& txn, catalog::Catalog& catalog,
                                                 std::span<const std::string> tables,
                                                 const NameInUse& in_use) {
  // Every name resolves through the session's name resolution: with a TEMP
  // table shadowing a permanent one, the TEMP table's trees are emptied.
  std::vector<std::string> lowered;
  std::set<std::string, std::less<>> listed;  // stored names of the listed tables
  for (const std::string& name : tables) {
    if (catalog.lookup_matview(name) != nullptr) return std::unexpected(SqlError::CannotModifyView{name});
    lowered.push_back(ascii_lowercase(name).to_string());
    if (!in_use(lowered.back())) return std::unexpected(SqlError::TableNotFound{lowered.back()});
    const TableSchema* schema = ORV_TRY(resolve(catalog, lowered.back(), lowered.back()));
    listed.insert(ascii_lowercase(schema->name).to_string());
  }
  for (const std::string& name : lowered) {
    const TableSchema* schema = ORV_TRY(resolve(catalog, name, name));
    for (const std::string& child : catalog.child_tables(schema->name)) {
      if (listed.contains(ascii_lowercase(child).view())) continue;
      return std::unexpected(SqlError::ForeignKeyViolation{
          fmt::format("cannot truncate table '{}': referenced by foreign key in '{}'", name, child)});
    }
  }

  std::uint64_t total = 0;
  for (const std::string& name : lowered) {
    const TableSchema* schema = ORV_TRY(resolve(catalog, name, name));
    const std::string table = schema->name;
    auto cleared = txn.clear_table(table);
    if (!cleared) return std::unexpected(drop_storage_error(std::move(cleared.error())));
    total += *cleared;
    for (const IndexSchema& index : schema->indexes) {
      auto emptied = txn.clear_table(catalog::index_tree_name(table, index.name));
      if (!emptied) return std::unexpected(drop_storage_error(std::move(emptied.error())));
    }
    catalog.note_table_write(table);
    ORV_CHECK(drop_tree_if_present(txn, ann_segment_tree_name(table)));
  }
  return total;
}

}  // namespace orvanta::sql::ddl
