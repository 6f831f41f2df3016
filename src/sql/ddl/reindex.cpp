// REINDEX: every index of every table, of one table, or one index, rebuilt
// from the table's rows under a savepoint and a catalog snapshot of its own.
#include <fmt/core.h>

#include <algorithm>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/schema_rows.h"
#include "sql/ddl/ddl_support.h"
#include "sql/ddl/drop_table.h"
#include "sql/ddl/index_ddl.h"
#include "sql/ddl/restore_point.h"
#include "sql/frontend/statement.h"
#include "txn/savepoint.h"
#include "txn/write_txn.h"

namespace orvanta::sql::ddl {
namespace {

using catalog::Catalog;
using Kind = frontend::ReindexTarget::Kind;

// Holds copies of the names, so it stays usable when a rebuild replaces the catalog's schema
// objects.
struct OneIndex {
  std::string table;
  std::string index;
};
// Either `index` is set or `tables` lists the work; `run` looks at `index` first. With a catalog
// that has no tables, REINDEX of everything leaves both empty and succeeds.
struct Work {
  std::vector<std::string> tables;
  std::optional<OneIndex> index;
};

std::optional<std::string> table_target(const Catalog& catalog, std::string_view name) {
  const std::string low = lowered_name(name);
  const TableSchema* t = catalog.lookup_table(low);
  // The name is tried as given first, and only then as the temporary table it may resolve to.
  if (t == nullptr) t = catalog.lookup_table(catalog.resolve_temp_name(low));
  if (t == nullptr) return std::nullopt;
  return t->name;
}

std::optional<OneIndex> index_target(const Catalog& catalog, std::string_view name) {
  const std::string low = lowered_name(name);
  // Indexes are reached through their tables, so each table is searched until one holds the name.
  for (const auto& [key, t] : catalog.tables()) {
    if (const IndexSchema* ix = catalog::find_index(*t, low)) return OneIndex{t->name, ix->name};
  }
  return std::nullopt;
}

Result<Work, SqlError> resolve(const Catalog& catalog, const frontend::ReindexTarget& target) {
  Work work;
  switch (target.kind) {
    case Kind::All:
      for (const auto& [key, t] : catalog.tables()) work.tables.push_back(t->name);
      // Makes the rebuild order follow the table names, whatever order the catalog iterates in.
      std::sort(work.tables.begin(), work.tables.end());
      return work;
    case Kind::Table:
      if (auto t = table_target(catalog, target.name)) {
        work.tables.push_back(std::move(*t));
        return work;
      }
      return std::unexpected(SqlError::TableNotFound{target.name});
    case Kind::Index:
      // The assignment is intended: it stores the lookup's result and tests whether an index was
      // found.
      if ((work.index = index_target(catalog, target.name))) return work;
      return std::unexpected(SqlError::IndexNotFound{target.name});
    case Kind::TableOrIndex:
      // A table takes precedence over an index of the same name, and a name that is neither is
      // reported as a missing table.
      if (auto t = table_target(catalog, target.name)) {
        work.tables.push_back(std::move(*t));
        return work;
      }
      if ((work.index = index_target(catalog, target.name))) return work;
      return std::unexpected(SqlError::TableNotFound{target.name});
  }
  return work;
}

Result<void, SqlError> rebuild_index(WriteTxn& txn, const TableSchema& table, const IndexSchema& index) {
  const std::string tree = catalog::index_tree_name(table.name, index.name);
  // The old entries must go first, since the build fills the same tree from the table's rows and
  // stale entries would otherwise stay among the new ones.
  if (auto cleared = txn.clear_table(tree); !cleared) return std::unexpected(SqlError(std::move(cleared).error()));
  if (index.kind.tag == IndexKind::Tag::Ann) ORV_CHECK(drop_tree_if_present(txn, ann_segment_tree_name(table.name)));
  const IndexBuildPlan plan = ORV_TRY(catalog::build_index(table, index, nullptr));
  auto built = catalog::build_btree_index(plan, txn, tree);
  // A duplicate found while building the index that backs primary-key equality is reported as a
  // primary-key violation, so the message names the table's key and not an internal index.
  if (!built && built.error().get_if<SqlError::UniqueViolation>() != nullptr &&
      catalog::is_pk_equality_index(table, index)) {
    return std::unexpected(
        SqlError::UniqueViolation{fmt::format("primary key of '{}' under its declared collation", table.name)});
  }
  return built;
}

Result<void, SqlError> rebuild_table(WriteTxn& txn, Catalog& catalog, const std::string& name) {
  const auto found = catalog.tables().find(lowered_name(name));
  if (found == catalog.tables().end()) return std::unexpected(SqlError::TableNotFound{name});
  // All edits are made to a copy. The catalog keeps its old schema until the indexes and the
  // schema row have been written.
  TableSchema copy = *found->second;
  // INTERVAL columns, and below the index keys on them, are set to the length collation before any
  // index is rebuilt, so that the entries are ordered by the same collation the stored schema
  // declares.
  for (TableColumn& c : copy.columns) {
    if (c.data_type.tag() == TypeTag::Interval) c.collation = Collation::IntervalLength;
  }
  for (IndexSchema& ix : copy.indexes) {
    for (IndexKey& k : ix.columns) {
      // Null for a key part that is not a plain column; such parts keep what they have.
      auto* c = std::get_if<IndexKey::Column>(&k.part);
      if (c != nullptr && copy.columns[c->position].data_type.tag() == TypeTag::Interval) {
        c->collation = Collation::IntervalLength;
      }
    }
  }
  for (const IndexSchema& ix : copy.indexes) ORV_CHECK(rebuild_index(txn, copy, ix));
  ORV_CHECK(catalog::write_schema_row(txn, copy));
  // Replaces the entry `found` refers to, so it must not be used after this.
  catalog.put_table(std::move(copy));
  return {};
}

Result<void, SqlError> run(WriteTxn& txn, Catalog& catalog, const Work& work) {
  // A single index is rebuilt with the schema as it stands: no collation is changed, no schema row
  // is written and missing constraint indexes are not added.
  if (work.index) {
    const auto found = catalog.tables().find(lowered_name(work.index->table));
    if (found == catalog.tables().end()) return std::unexpected(SqlError::TableNotFound{work.index->table});
    const IndexSchema* ix = catalog::find_index(*found->second, work.index->index);
    if (ix == nullptr) return std::unexpected(SqlError::IndexNotFound{work.index->index});
    return rebuild_index(txn, *found->second, *ix);
  }
  // Each table is looked up again by name because every rebuild puts a new schema object into the
  // catalog. Constraint indexes are ensured only after the last table is done.
  for (const std::string& table : work.tables) ORV_CHECK(rebuild_table(txn, catalog, table));
  (void)ORV_TRY(catalog::ensure_constraint_indexes(catalog, txn));
  return {};
}

}  // namespace

Result<void, SqlError> execute_reindex(WriteTxn& txn, Catalog& catalog, const frontend::ReindexTarget& target) {
  // Resolving only reads the catalog, so an unknown name fails before a savepoint is taken.
  const Work work = ORV_TRY(resolve(catalog, target));
  // One restore point covers the whole statement: if the third table fails, the first two get
  // their old indexes and schemas back.
  return run_under_restore_point(txn, catalog, [&] { return run(txn, catalog, work); });
}

}  // namespace orvanta::sql::ddl
