/*
 * Creates the tree that stores an index and, when its name is already in use, answers with a
 * refusal that names the index holding it, found by rebuilding the tree name of the catalog's
 * indexes one after another.
 */
#include "sql/catalog/index_tree.h"

#include <fmt/core.h>

#include "sql/catalog/catalog.h"
#include "sql/catalog/index_build.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {

SqlError index_tree_taken(const Catalog& catalog, std::string_view table, std::string_view index,
                          std::string_view tree) {
  for (const auto& [key, entry] : catalog.tables()) {
    const TableSchema& schema = *entry;
    for (const IndexSchema& other : schema.indexes) {
      // A tree name cannot be split back into table and index, as either may contain "_", so each
      // candidate's name is built and compared whole.
      if (index_tree_name(schema.name, other.name) != tree) continue;
      return SqlError::Unsupported{fmt::format("cannot store index '{}' of '{}': its storage name '{}' is that of "
                                               "index '{}' of '{}'",
                                               index, table, tree, other.name, schema.name)};
    }
  }
  return SqlError::Unsupported{
      fmt::format("cannot store index '{}' of '{}': its storage name '{}' is taken", index, table, tree)};
}

Result<void, SqlError> create_index_tree(WriteTxn& txn, const Catalog& catalog, std::string_view table,
                                         std::string_view index) {
  const std::string tree = index_tree_name(table, index);
  auto created = txn.create_table(tree);
  if (created) return {};
  // Only a name collision is reworded; any other storage error goes to the caller wrapped in a
  // SqlError.
  if (created.error().is<StorageError::TableAlreadyExists>()) {
    return std::unexpected(index_tree_taken(catalog, table, index, tree));
  }
  return std::unexpected(SqlError(std::move(created).error()));
}

}  // namespace orvanta::sql::catalog
